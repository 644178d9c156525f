// The dashboard's root: the starting view, the failure view, and the control panel with its
// header, the first-run credentials dialog, the update banner, the service cards and the backups
// panel.

import { Database, HardDrive, Router, Server } from "lucide-react";
import { BackupsPanel } from "./components/BackupsPanel";
import { Button, cardClass, IconCircle } from "./components/blocks";
import { CredentialsDialog } from "./components/CredentialsDialog";
import { PasswordReset } from "./components/PasswordReset";
import { ServiceCard } from "./components/ServiceCard";
import { UpdateBanner } from "./components/UpdateBanner";
import { useControlPanel, type ControlPanel } from "./controlPanel";
import type { StatusRecord } from "./hubClient";
import { pickFile, pickFolder } from "./native";

/** The backups panel's folder picker. */
export const pickBackupFolder = () => pickFolder("Elige la carpeta de respaldo");

/** The backups panel's file picker: backup archives only. */
export const pickBackupFile = () =>
  pickFile("Elige el archivo de respaldo", [{ name: "Respaldo de Velmo", extensions: ["zip"] }]);

export function Dashboard() {
  const panel = useControlPanel();

  if (panel.pageState === "starting") return <StartingView />;
  if (panel.pageState === "timeout" || panel.pageState === "crashed") {
    return <FailureView onRetry={() => void panel.retry()} />;
  }
  return <ControlPanelView panel={panel} />;
}

function StartingView() {
  return <main className="starting-view">Iniciando Velmo Hub…</main>;
}

function FailureView({ onRetry }: { onRetry: () => void }) {
  return (
    <main className="failure-view">
      <p role="alert" className="failure-text">
        Velmo Hub no pudo iniciar.
      </p>
      <Button variant="primary" onClick={onRetry}>
        Reintentar
      </Button>
    </main>
  );
}

function ControlPanelView({ panel }: { panel: ControlPanel }) {
  const { status, busy } = panel;
  const serverRunning = status?.server === "RUNNING";
  // The object store plays no part: the database and the web server decide what can be done.
  const allStopped = status?.server === "STOPPED" && status.postgres === "STOPPED";
  const credentials = panel.credentials;

  return (
    <>
      {credentials?.email && credentials.password && (
        <CredentialsDialog
          email={credentials.email}
          password={credentials.password}
          onAcknowledge={panel.acknowledgeCredentials}
        />
      )}
      <main className="panel-main">
        <header className={`${cardClass} panel-header`}>
          <div className="panel-title-group">
            <IconCircle icon={Router} size="lg" />
            <div>
              <h1 className="panel-title">Velmo Hub</h1>
              <p className="panel-subtitle">Panel de control local</p>
            </div>
          </div>
          <div className="panel-buttons">
            {allStopped ? (
              <Button
                variant="primary"
                disabled={busy}
                onClick={() => void panel.startServices().catch(() => undefined)}
              >
                Iniciar servicios
              </Button>
            ) : (
              <Button
                variant="primary"
                disabled={busy || !serverRunning}
                onClick={() => void panel.stopServices().catch(() => undefined)}
              >
                Detener
              </Button>
            )}
            <Button variant="primary" disabled={!serverRunning} onClick={panel.openInBrowser}>
              Abrir en navegador
            </Button>
            <PasswordReset disabled={busy || !serverRunning} />
            <Button variant="primary" disabled={busy} onClick={() => void panel.restart()}>
              Reiniciar
            </Button>
            <Button variant="primary" onClick={panel.exitShell}>
              Salir
            </Button>
          </div>
        </header>
        {status && <StatusSections status={status} panel={panel} />}
      </main>
    </>
  );
}

/**
 * Everything that needs a status record. Mounted while one is held, so the cards (and the
 * banner and backups panel) start afresh after a restart has dropped the record.
 */
function StatusSections({ status, panel }: { status: StatusRecord; panel: ControlPanel }) {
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
