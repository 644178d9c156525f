import type { BackupInspection } from "../hubClient";
import { dateText } from "../format";
import { Button } from "./Button";
import { Modal } from "./Modal";

export const FOREIGN_BACKUP =
  "Este respaldo no se hizo en este equipo. Restáuralo solo si sabes de dónde viene.";

export interface ConfirmRestoreDialogProps {
  inspection: BackupInspection;
  busy: boolean;
  onConfirm: () => void;
  onCancel: () => void;
}

/** "Restaurar respaldo": what the file holds and what a restore replaces, before it starts. */
export function ConfirmRestoreDialog({
  inspection,
  busy,
  onConfirm,
  onCancel,
}: ConfirmRestoreDialogProps) {
  return (
    <Modal
      title="Restaurar respaldo"
      footer={
        <>
          <Button variant="outline" onClick={onCancel}>
            Cancelar
          </Button>
          <Button variant="primary" disabled={busy} onClick={onConfirm}>
            Sí, restaurar
          </Button>
        </>
      }
    >
      <p>
        Respaldo del <strong>{dateText(inspection.createdAt)}</strong>
        {inspection.appVersion && ` (Velmo ${inspection.appVersion})`}.
      </p>
      {/* Only a signature checked and found foreign warns: an older hub server says nothing. */}
      {inspection.madeHere === false && <p className="foreign-backup">{FOREIGN_BACKUP}</p>}
      <p>
        Esto reemplaza todos los datos actuales (pedidos, cuentas, configuración e imágenes) por los
        del respaldo. Antes se guardará una copia de los datos actuales.
      </p>
    </Modal>
  );
}
