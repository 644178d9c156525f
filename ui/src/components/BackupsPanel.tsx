// The restaurant's data backups: where the automatic ones go, the list of backup files, a backup
// now, and a restore that first saves a safety copy of the current data.

import { useEffect, useRef, useState } from "react";
import { Archive } from "lucide-react";
import { Badge } from "./Badge";
import { BackupList } from "./BackupList";
import { BackupNotices } from "./BackupNotices";
import { Button } from "./Button";
import { ConfirmRestoreDialog } from "./ConfirmRestoreDialog";
import { DestinationDialog } from "./DestinationDialog";
import { ProgressBar } from "./ProgressBar";
import { SafetyFailedDialog } from "./SafetyFailedDialog";
import { SectionCard } from "./SectionCard";
import {
  backupNow,
  configureBackup,
  getBackupStatus,
  inspectBackup,
  listBackups,
  restoreBackup,
  type BackupEntry,
  type BackupInspection,
  type BackupStatus,
} from "../hubClient";
import { isRecord } from "../records";
import { dateText, failureText } from "../format";
import "./BackupsPanel.css";

const ACTIVITY_POLL_MS = 600;

const SAVED_HERE =
  "Respaldo guardado en esta máquina. Copia el archivo a una USB: si el disco de esta PC falla, este respaldo se pierde con él.";
const SAVED = "Respaldo guardado.";
const RESTORED =
  "Restauración completada. Velmo Hub se está reiniciando con los datos del respaldo.";

type Activity = "backup" | "restore" | null;

type Dialog =
  | { kind: "destination" }
  | { kind: "confirmRestore"; path: string; inspection: BackupInspection }
  | { kind: "safetyFailed"; path: string; message: string }
  | null;

export interface BackupsPanelProps {
  postgresRunning: boolean;
  /** The native folder picker: the chosen folder's full path, or nothing when cancelled. */
  pickFolder: () => Promise<string | null | undefined>;
  /** The native file picker for backup files: the chosen file's full path, or nothing. */
  pickBackupFile: () => Promise<string | null | undefined>;
  /** A backup or a restore has begun (true) or ended (false). */
  onBusyChange: (busy: boolean) => void;
  /**
   * The control panel runs a long action of its own (a start, stop, restart or update): the
   * panel starts nothing meanwhile.
   */
  busy?: boolean;
  /** A restore has succeeded and the hub server is coming back with the restored data. */
  onRestored: () => void;
}

function lastRunBadge(status: BackupStatus | null) {
  if (!status?.lastRun) return <Badge variant="neutral">Sin respaldos</Badge>;
  if (status.lastRun.status === "ERROR") return <Badge variant="danger">Último falló</Badge>;
  return <Badge variant="success">Al día</Badge>;
}

export function BackupsPanel({
  postgresRunning,
  pickFolder,
  pickBackupFile,
  onBusyChange,
  onRestored,
  busy: panelBusy = false,
}: BackupsPanelProps) {
  const [status, setStatus] = useState<BackupStatus | null>(null);
  const [list, setList] = useState<BackupEntry[]>([]);
  const [error, setError] = useState<string | null>(null);
  const [success, setSuccess] = useState<string | null>(null);
  const [activity, setActivity] = useState<Activity>(null);
  const [dialog, setDialog] = useState<Dialog>(null);
  // A native picker is open: a second press must not open another one, nor start a backup or a
  // restore behind it.
  const [picking, setPicking] = useState(false);
  const pickingRef = useRef(false);

  // The latest held status, for code that runs after an await.
  const statusRef = useRef<BackupStatus | null>(null);
  statusRef.current = status;
  const mounted = useRef(true);
  // One token per activity: a poll answer counts only while the activity that asked still runs.
  const activityRun = useRef<object | null>(null);
  const pollTimer = useRef<ReturnType<typeof setInterval> | undefined>(undefined);

  function refresh() {
    Promise.all([getBackupStatus(), listBackups()]).then(
      ([nextStatus, nextList]) => {
        if (!mounted.current) return;
        // An answer that is not a record is a failed refresh: what is shown stays.
        if (!isRecord(nextStatus)) return;
        setStatus(nextStatus);
        setList(Array.isArray(nextList) ? nextList : []);
      },
      () => undefined,
    );
  }

  function beginActivity(kind: "backup" | "restore") {
    const run = {};
    activityRun.current = run;
    setActivity(kind);
    const poll = () => {
      getBackupStatus().then(
        (next) => {
          if (mounted.current && activityRun.current === run && isRecord(next)) setStatus(next);
        },
        () => undefined,
      );
    };
    poll();
    clearInterval(pollTimer.current);
    pollTimer.current = setInterval(poll, ACTIVITY_POLL_MS);
  }

  function endActivity() {
    activityRun.current = null;
    clearInterval(pollTimer.current);
    pollTimer.current = undefined;
    if (mounted.current) setActivity(null);
  }

  useEffect(() => {
    mounted.current = true;
    refresh();
    return () => {
      mounted.current = false;
      activityRun.current = null;
      clearInterval(pollTimer.current);
    };
  }, []);

  async function backupTo(folder: string) {
    setDialog(null);
    beginActivity("backup");
    onBusyChange(true);
    setError(null);
    setSuccess(null);
    try {
      const result = await backupNow(folder);
      if (result?.status === "ERROR") {
        setError(result.errorMessage || "El respaldo falló.");
      } else {
        setSuccess(folder === statusRef.current?.defaultDestDir ? SAVED_HERE : SAVED);
      }
    } catch (failure) {
      setError(failureText(failure));
    }
    endActivity();
    onBusyChange(false);
    refresh();
  }

  /**
   * Opens one native picker at a time: answers the chosen path, or nothing when the user
   * cancelled, the picker failed (its failure is shown) or another picker is already open.
   */
  async function pickOnce(
    picker: () => Promise<string | null | undefined>,
  ): Promise<string | null | undefined> {
    if (pickingRef.current) return null;
    pickingRef.current = true;
    setPicking(true);
    try {
      return await picker();
    } catch (failure) {
      if (mounted.current) setError(failureText(failure));
      return null;
    } finally {
      pickingRef.current = false;
      if (mounted.current) setPicking(false);
    }
  }

  async function backupToChosenFolder() {
    const folder = await pickOnce(pickFolder);
    if (folder) await backupTo(folder);
  }

  async function changeAutomaticFolder() {
    const folder = await pickOnce(pickFolder);
    if (!folder) return;
    setError(null);
    try {
      await configureBackup(folder);
    } catch (failure) {
      setError(failureText(failure));
      return;
    }
    refresh();
  }

  async function prepareRestore(path: string) {
    setError(null);
    setSuccess(null);
    try {
      const inspection = await inspectBackup(path);
      setDialog({ kind: "confirmRestore", path, inspection });
    } catch (failure) {
      setError(failureText(failure));
    }
  }

  async function restoreFromFile() {
    const path = await pickOnce(pickBackupFile);
    if (path) await prepareRestore(path);
  }

  async function restore(path: string, skipSafetySnapshot: boolean) {
    setDialog(null);
    beginActivity("restore");
    onBusyChange(true);
    try {
      await restoreBackup(path, skipSafetySnapshot);
      setSuccess(RESTORED);
      onRestored();
    } catch (failure) {
      if ((failure as { code?: unknown } | null)?.code === "BACKUP_SAFETY_FAILED") {
        setDialog({ kind: "safetyFailed", path, message: failureText(failure) });
      } else {
        setError(failureText(failure));
      }
    }
    endActivity();
    onBusyChange(false);
    refresh();
  }

  // The panel's own activity, another long action of the control panel, or an open picker.
  const busy = activity !== null || panelBusy || picking;
  const progress = status?.progress ?? null;
  const preparing =
    activity === "restore" ? "Preparando la restauración…" : "Preparando el respaldo…";

  return (
    <SectionCard
      icon={Archive}
      title="Respaldos"
      badge={lastRunBadge(status)}
      className="backups-panel"
    >
      {status && (
        <dl className="backup-details">
          <dt>Carpeta automática</dt>
          <dd className="break-all">{status.destDir}</dd>
          <dt>Próximo automático</dt>
          <dd>{status.nextScheduledRun ? dateText(status.nextScheduledRun) : "pendiente"}</dd>
        </dl>
      )}
      <BackupNotices status={status} />
      {/* Live regions stay in the document, so that what appears in them is announced. */}
      <div role="alert">{error && <p className="notice">{error}</p>}</div>
      <div role="status">
        {success && <p className="success-line">{success}</p>}
        {activity === "restore" && (
          <p className="restoring-line">Restaurando… no cierres Velmo Hub hasta que termine.</p>
        )}
      </div>
      {(activity !== null || progress) && (
        <ProgressBar phase={progress?.phase || preparing} percent={progress?.percent ?? null} />
      )}
      <div className="backup-actions">
        <Button
          variant="primary"
          disabled={busy || !postgresRunning}
          onClick={() => setDialog({ kind: "destination" })}
        >
          Respaldar ahora
        </Button>
        <Button variant="outline" disabled={busy} onClick={() => void restoreFromFile()}>
          Restaurar desde archivo…
        </Button>
        <Button variant="outline" disabled={busy} onClick={() => void changeAutomaticFolder()}>
          Cambiar carpeta automática…
        </Button>
      </div>
      {!postgresRunning && (
        <p className="backup-hint">Inicia los servicios para poder respaldar.</p>
      )}
      <BackupList list={list} busy={busy} onRestore={(path) => void prepareRestore(path)} />

      {dialog?.kind === "destination" && (
        <DestinationDialog
          defaultDestDir={status?.defaultDestDir}
          busy={busy}
          onChooseFolder={() => void backupToChosenFolder()}
          onThisMachine={() => status && void backupTo(status.defaultDestDir)}
          onCancel={() => setDialog(null)}
        />
      )}
      {dialog?.kind === "confirmRestore" && (
        <ConfirmRestoreDialog
          inspection={dialog.inspection}
          busy={busy}
          onConfirm={() => void restore(dialog.path, false)}
          onCancel={() => setDialog(null)}
        />
      )}
      {dialog?.kind === "safetyFailed" && (
        <SafetyFailedDialog
          message={dialog.message}
          busy={busy}
          onRestoreAnyway={() => void restore(dialog.path, true)}
          onCancel={() => setDialog(null)}
        />
      )}
    </SectionCard>
  );
}
