import { Router } from "lucide-react";
import { Button } from "../components/Button";
import { cardClass } from "../components/classes";
import { CredentialsDialog } from "../components/CredentialsDialog";
import { IconCircle } from "../components/IconCircle";
import { PasswordReset } from "../components/PasswordReset";
import type { ControlPanel } from "../controlPanel";
import { StatusSections } from "./StatusSections";
import "./ControlPanelView.css";

/** The control panel: its header with the service buttons, and what the status record shows. */
export function ControlPanelView({ panel }: { panel: ControlPanel }) {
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
