import { Button } from "./Button";
import { Modal } from "./Modal";

export interface SafetyFailedDialogProps {
  message: string;
  busy: boolean;
  onRestoreAnyway: () => void;
  onCancel: () => void;
}

/** The safety copy of the current data could not be made: a restore without it, or nothing. */
export function SafetyFailedDialog({
  message,
  busy,
  onRestoreAnyway,
  onCancel,
}: SafetyFailedDialogProps) {
  return (
    <Modal
      title="No se pudo guardar la copia previa"
      footer={
        <>
          <Button variant="outline" onClick={onCancel}>
            Cancelar
          </Button>
          <Button variant="primary" disabled={busy} onClick={onRestoreAnyway}>
            Restaurar sin copia previa
          </Button>
        </>
      }
    >
      <p>{message}</p>
      <p>Si continúas, los datos actuales se perderán y no podrás volver atrás.</p>
    </Modal>
  );
}
