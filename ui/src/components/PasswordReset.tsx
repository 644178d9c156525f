import { useState } from "react";
import { KeyRound } from "lucide-react";
import { Button } from "./Button";
import { Modal } from "./Modal";
import { CredentialsDialog } from "./CredentialsDialog";
import { resetAdminPassword, type CredentialsRecord } from "../hubClient";
import { failureText } from "../format";

export interface PasswordResetProps {
  /** The control panel is busy, or the hub's web server is not running. */
  disabled: boolean;
}

/**
 * The header's "Restablecer contraseña": a confirmation first, since the current password stops
 * working and the administrator's open sessions are closed, then the new password shown once.
 */
export function PasswordReset({ disabled }: PasswordResetProps) {
  const [confirmOpen, setConfirmOpen] = useState(false);
  const [resetting, setResetting] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const [result, setResult] = useState<CredentialsRecord | null>(null);

  async function runReset() {
    setResetting(true);
    setError(null);
    try {
      setResult(await resetAdminPassword());
      setConfirmOpen(false);
    } catch (failure) {
      setError(failureText(failure, "No se pudo restablecer la contraseña."));
    } finally {
      setResetting(false);
    }
  }

  return (
    <>
      <Button variant="primary" disabled={disabled} onClick={() => setConfirmOpen(true)}>
        <KeyRound className="icon-4" aria-hidden="true" />
        Restablecer contraseña
      </Button>
      {confirmOpen && (
        <Modal
          title="Restablecer la contraseña del administrador"
          footer={
            <>
              <Button
                variant="outline"
                disabled={resetting}
                onClick={() => {
                  setConfirmOpen(false);
                  setError(null);
                }}
              >
                Cancelar
              </Button>
              <Button variant="primary" disabled={resetting} onClick={() => void runReset()}>
                {resetting ? "Restableciendo…" : "Restablecer"}
              </Button>
            </>
          }
        >
          <p>
            Se generará una contraseña temporal nueva para el administrador del restaurante. La
            actual dejará de funcionar y se cerrarán sus sesiones abiertas.
          </p>
          {error && (
            <p role="alert" className="error-line">
              {error}
            </p>
          )}
        </Modal>
      )}
      {result?.email && result.password && (
        <CredentialsDialog
          reset
          email={result.email}
          password={result.password}
          onAcknowledge={() => setResult(null)}
        />
      )}
    </>
  );
}
