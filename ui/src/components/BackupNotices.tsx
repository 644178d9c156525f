import type { BackupStatus } from "../hubClient";
import { dateText, freeSpaceText } from "../format";
import "./BackupNotices.css";

/** The text of a failed restore rehearsal. */
export function rehearsalFailureText(backupCreatedAt: string, errorMessage?: string | null) {
  return (
    `La prueba de restauración del respaldo del ${dateText(backupCreatedAt)} falló: ` +
    `${errorMessage || "motivo desconocido"}. Haz un respaldo nuevo y revisa el disco.`
  );
}

/** The texts of the space warnings the hub server reports; unknown kinds are left out. */
export function spaceWarningTexts(status: BackupStatus | null): string[] {
  const warnings = Array.isArray(status?.spaceWarnings) ? status.spaceWarnings : [];
  const texts: string[] = [];
  for (const warning of warnings) {
    if (warning?.kind === "DEST_FOLDER") {
      texts.push(
        `Queda poco espacio en ${warning.folder}: caben ${warning.backupsLeft} respaldos más.`,
      );
    } else if (warning?.kind === "DATA_DISK") {
      texts.push(
        `Queda poco espacio en el disco de los datos (${freeSpaceText(warning.freeBytes)} libres).`,
      );
    }
  }
  return texts;
}

/**
 * What the hub server reports as wrong with the backups: the last run's failure, a failed
 * restore rehearsal, and little room left where backups or the data go.
 */
export function BackupNotices({ status }: { status: BackupStatus | null }) {
  const lastRunMessage = status?.lastRun?.status === "ERROR" ? status.lastRun.errorMessage : null;
  const rehearsal = status?.rehearsal;
  const rehearsalFailed = rehearsal?.status === "ERROR";
  return (
    <>
      {lastRunMessage && <p className="notice">{lastRunMessage}</p>}
      {rehearsalFailed && (
        <p className="notice">
          {rehearsalFailureText(rehearsal.backupCreatedAt, rehearsal.errorMessage)}
        </p>
      )}
      {spaceWarningTexts(status).map((text) => (
        <p key={text} className="notice notice-warning">
          {text}
        </p>
      ))}
    </>
  );
}
