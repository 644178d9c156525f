import { Badge } from "./Badge";
import { Button } from "./Button";
import { Modal } from "./Modal";
import "./DestinationDialog.css";

export interface DestinationDialogProps {
  /** The folder of automatic backups on this machine. */
  defaultDestDir: string | undefined;
  busy: boolean;
  onChooseFolder: () => void;
  onThisMachine: () => void;
  onCancel: () => void;
}

/** "¿Dónde guardar el respaldo?": a USB or external disk (recommended) or this machine. */
export function DestinationDialog({
  defaultDestDir,
  busy,
  onChooseFolder,
  onThisMachine,
  onCancel,
}: DestinationDialogProps) {
  return (
    <Modal
      title="¿Dónde guardar el respaldo?"
      footer={
        <Button variant="outline" onClick={onCancel}>
          Cancelar
        </Button>
      }
    >
      <button
        type="button"
        className="backup-option backup-option-recommended"
        disabled={busy}
        onClick={onChooseFolder}
      >
        <span className="backup-option-title">
          USB o disco externo <Badge variant="success">Recomendado</Badge>
        </span>
        <span className="backup-option-detail">
          Si el disco de esta PC falla, tus datos siguen a salvo.
        </span>
      </button>
      <button type="button" className="backup-option" disabled={busy} onClick={onThisMachine}>
        <span className="backup-option-title">Esta máquina</span>
        <span className="backup-option-detail break-all">{defaultDestDir}</span>
      </button>
    </Modal>
  );
}
