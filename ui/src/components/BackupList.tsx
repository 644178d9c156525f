import type { BackupEntry } from "../hubClient";
import { dateText, sizeText } from "../format";
import { Badge } from "./Badge";
import { Button } from "./Button";
import "./BackupList.css";

export interface BackupListProps {
  list: BackupEntry[];
  /** A long action runs or a picker is open: no restore starts. */
  busy: boolean;
  onRestore: (path: string) => void;
}

/** The backup files, newest first as the hub server lists them, each with its restore button. */
export function BackupList({ list, busy, onRestore }: BackupListProps) {
  if (list.length === 0) return null;
  return (
    <ul className="backup-list">
      {list.map((entry, index) => (
        <li key={String(entry.id ?? entry.path ?? index)} className="backup-row">
          <div className="backup-row-text">
            <span className="backup-row-line">{dateText(entry.createdAt)}</span>
            <span className="backup-row-line backup-row-meta">
              {sizeText(entry.sizeBytes)}
              {entry.appVersion && ` · v${entry.appVersion}`}
            </span>
          </div>
          <div className="backup-row-end">
            {entry.preRestoreSafety && <Badge variant="warning">Antes de restaurar</Badge>}
            {entry.verifiedAt && <Badge variant="success">Verificado</Badge>}
            {entry.status === "ERROR" ? (
              <Badge variant="danger">Dañado</Badge>
            ) : (
              <Button
                variant="outline"
                disabled={busy || !entry.path}
                onClick={() => entry.path && onRestore(entry.path)}
              >
                Restaurar
              </Button>
            )}
          </div>
        </li>
      ))}
    </ul>
  );
}
