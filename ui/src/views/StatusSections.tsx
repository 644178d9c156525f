import { Database, HardDrive, Server } from "lucide-react";
import { BackupsPanel } from "../components/BackupsPanel";
import { ServiceCard } from "../components/ServiceCard";
import { UpdateBanner } from "../components/UpdateBanner";
import type { ControlPanel } from "../controlPanel";
import type { StatusRecord } from "../hubClient";
import { pickBackupFile, pickBackupFolder } from "../pickers";

/**
 * Everything that needs a status record. Mounted while one is held, so the cards (and the
 * banner and backups panel) start afresh after a restart has dropped the record.
 */
export function StatusSections({ status, panel }: { status: StatusRecord; panel: ControlPanel }) {
  return (
    <>
      <UpdateBanner
        appVersion={status.appVersion}
        latestVersion={status.latestVersion}
        stopServices={panel.stopAndWait}
        restartServices={panel.startServices}
        busy={panel.busy}
        onBusyChange={panel.setUpdateBusy}
      />
      <div className="panel-grid">
        <ServiceCard
          id="postgres"
          icon={Database}
          title="PostgreSQL"
          phase={status.postgres}
          error={status.postgresError}
        />
        <ServiceCard
          id="minio"
          icon={HardDrive}
          title="MinIO"
          phase={status.minio}
          error={status.minioError}
        />
        <ServiceCard
          id="server"
          icon={Server}
          title="Servidor"
          phase={status.server}
          error={status.serverError}
        />
        <BackupsPanel
          postgresRunning={status.postgres === "RUNNING"}
          pickFolder={pickBackupFolder}
          pickBackupFile={pickBackupFile}
          busy={panel.busy}
          onBusyChange={panel.setBackupsBusy}
          onRestored={panel.pollNow}
        />
      </div>
    </>
  );
}
