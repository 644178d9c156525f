import { useState, type MouseEvent } from "react";
import { Button } from "./Button";
import { Modal } from "./Modal";
import "./CredentialsDialog.css";

export interface CredentialsDialogProps {
  email: string;
  password: string;
  /** The final action: runs once the user has confirmed twice that the password is saved. */
  onAcknowledge: () => void | Promise<void>;
  /** A password made by a reset rather than the one generated on first start. */
  reset?: boolean;
}

const FIRST_RUN_HINT =
  "Guárdala ahora e inicia sesión con ella; puedes cambiarla después desde Configuración.";
const RESET_HINT =
  "La contraseña anterior ya no funciona. Inicia sesión con esta; Velmo te pedirá elegir una nueva.";

/** Selects the whole password, so that a click is enough to copy it by hand. */
function selectWhole(event: MouseEvent<HTMLElement>) {
  const selection = window.getSelection();
  if (!selection) return;
  const range = document.createRange();
  range.selectNodeContents(event.currentTarget);
  selection.removeAllRanges();
  selection.addRange(range);
}

/**
 * Shows a generated administrator password once. The password is never stored anywhere, so the
 * dialog only closes after the user has said twice that it is saved.
 */
export function CredentialsDialog({
  email,
  password,
  onAcknowledge,
  reset = false,
}: CredentialsDialogProps) {
  const [copied, setCopied] = useState(false);
  const [confirming, setConfirming] = useState(false);

  function copy() {
    // A refused or missing clipboard changes nothing: the password can still be selected by hand.
    try {
      navigator.clipboard.writeText(password).then(
        () => setCopied(true),
        () => undefined,
      );
    } catch {
      // no clipboard in this web view
    }
  }

  if (confirming) {
    return (
      <Modal
        title={reset ? "Nueva contraseña del administrador" : "Contraseña del administrador local"}
        footer={
          <>
            <Button variant="outline" onClick={() => setConfirming(false)}>
              Volver
            </Button>
            <Button variant="primary" onClick={() => void onAcknowledge()}>
              Sí, ya la guardé
            </Button>
          </>
        }
      >
        <p className="credentials-warning">
          Esta contraseña no se puede volver a mostrar. Si no la guardaste, ciérralo con
          &quot;Volver&quot; y cópiala primero.
        </p>
      </Modal>
    );
  }

  return (
    <Modal
      title={reset ? "Nueva contraseña del administrador" : "Contraseña del administrador local"}
      footer={
        <Button variant="primary" onClick={() => setConfirming(true)}>
          Continuar
        </Button>
      }
    >
      <p className="credentials-intro">
        Esta es la contraseña del administrador local (<strong>{email}</strong>). Se generó en esta
        máquina y nunca se guarda en un archivo — solo se muestra aquí, una vez.
      </p>
      <div className="credentials-row">
        <code className="credentials-password" onClick={selectWhole}>
          {password}
        </code>
        <Button variant="outline" onClick={copy}>
          {copied ? "Copiada" : "Copiar"}
        </Button>
      </div>
      <p className="credentials-hint">{reset ? RESET_HINT : FIRST_RUN_HINT}</p>
    </Modal>
  );
}
