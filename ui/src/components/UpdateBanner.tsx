import { useEffect, useLayoutEffect, useRef, useState } from "react";
import { Download, RefreshCw } from "lucide-react";
import { Button } from "./Button";
import { Modal } from "./Modal";
import { downloadUpdate, getUpdateStatus, type UpdateStatus } from "../hubClient";
import { invoke, openUrl } from "../native";
import { isNewerVersion } from "../versions";
import { sleep } from "../wait";
import { downloadPercent, failureText } from "../format";
import "./UpdateBanner.css";

/** The maker's download server; a build may point elsewhere with VITE_VELMO_DOWNLOAD_HOST. */
const DEFAULT_DOWNLOAD_HOST = "descargas.velmo.app";

/** The latest installer on the maker's download server, for a machine that cannot update itself. */
export function downloadAddress(
  host: string = import.meta.env.VITE_VELMO_DOWNLOAD_HOST || DEFAULT_DOWNLOAD_HOST,
): string {
  return `https://${host}/VelmoHubSetup-latest.exe`;
}

const DOWNLOAD_POLL_MS = 500;

type Step = "idle" | "confirm" | "downloading" | "installing" | "error";

export interface UpdateBannerProps {
  appVersion: string;
  latestVersion: string | null | undefined;
  /** Stops the services and waits for them; never fails. */
  stopServices: () => Promise<void>;
  /** Starts the services again; fails when the hub server refuses. */
  restartServices: () => Promise<void>;
  downloadUrl?: string;
  /** The control panel runs a long action (its own or this update): no update starts meanwhile. */
  busy?: boolean;
  /** An in-place update has begun (true) or ended (false). */
  onBusyChange?: (busy: boolean) => void;
}

/**
 * The notice that a newer version exists. When the hub server can fetch exactly that version, the
 * update happens in place: download through the hub server, stop the services, hand the installer
 * to the shell. Otherwise the latest installer is offered in the browser.
 */
export function UpdateBanner({
  appVersion,
  latestVersion,
  stopServices,
  restartServices,
  downloadUrl = downloadAddress(),
  busy = false,
  onBusyChange,
}: UpdateBannerProps) {
  const newer = isNewerVersion(latestVersion, appVersion);
  const [inPlace, setInPlace] = useState(false);
  const [step, setStep] = useState<Step>("idle");
  const [progress, setProgress] = useState<UpdateStatus | null>(null);
  const [error, setError] = useState<string | null>(null);
  const mounted = useRef(true);

  useEffect(() => {
    mounted.current = true;
    return () => {
      mounted.current = false;
    };
  }, []);

  useEffect(() => {
    if (!newer) return;
    // An answer about a version that is no longer the latest must not decide the button.
    let current = true;
    getUpdateStatus().then(
      (status) => {
        if (current) setInPlace(status.available === true && status.version === latestVersion);
      },
      () => {
        if (current) setInPlace(false);
      },
    );
    return () => {
      current = false;
    };
  }, [newer, latestVersion]);

  /** Has the hub server fetch the installer and answers its first status that is not a download. */
  async function downloadAndWait(): Promise<UpdateStatus> {
    let status = await downloadUpdate();
    while (status.phase === "DOWNLOADING") {
      setProgress(status);
      await sleep(DOWNLOAD_POLL_MS);
      // The banner is gone (the panel restarted): nobody is waiting for this download any more.
      if (!mounted.current) return status;
      status = await getUpdateStatus();
    }
    return status;
  }

  async function updateNow() {
    setStep("downloading");
    setError(null);
    try {
      const ready = await downloadAndWait();
      if (!mounted.current) return;
      if (ready.phase !== "READY" || !ready.installerPath) {
        throw new Error(ready.error || "No se pudo descargar la actualización.");
      }
      setStep("installing");
      await stopServices();
      try {
        await invoke("run_installer", { path: ready.installerPath });
      } catch (rejection) {
        // The installer did not start (the elevation was refused, for one): the restaurant
        // needs its services back before it hears why.
        await restartServices();
        throw new Error(failureText(rejection, "No se pudo iniciar el instalador."));
      }
      // The shell has started the installer and is ending itself; the step stays as it is.
    } catch (failure) {
      setError(failureText(failure));
      setStep("error");
    }
  }

  // The update holds the panel's busy flag from the download until it fails; after a launched
  // installer it holds it until the shell ends. Reported before the next paint, so no control of
  // the panel is ever drawn enabled while the update runs.
  const inFlight = step === "downloading" || step === "installing";
  const reportBusy = useRef(onBusyChange);
  reportBusy.current = onBusyChange;
  useLayoutEffect(() => {
    if (!inFlight) return;
    reportBusy.current?.(true);
    return () => reportBusy.current?.(false);
  }, [inFlight]);

  if (!newer) return null;

  const percent = progress ? downloadPercent(progress.receivedBytes, progress.totalBytes) : null;
  const tail = inPlace
    ? "Actualiza para recibir las últimas mejoras."
    : "Descárgala e instálala para recibir las últimas mejoras.";

  return (
    <div className="update-banner" data-focus-home>
      <div className="update-banner-row">
        {/* One text node: split across several, the sentence is lost to screen readers. */}
        <p>{`Hay una versión ${latestVersion} disponible (tienes ${appVersion}). ${tail}`}</p>
        {inPlace ? (
          <Button
            variant="outline"
            className="fit"
            disabled={busy || inFlight}
            onClick={() => setStep("confirm")}
          >
            <RefreshCw className="icon-4" aria-hidden="true" />
            {step === "error" ? "Reintentar" : "Actualizar"}
          </Button>
        ) : (
          <Button
            variant="outline"
            className="fit"
            onClick={() => void openUrl(downloadUrl).catch(() => undefined)}
          >
            <Download className="icon-4" aria-hidden="true" />
            Descargar
          </Button>
        )}
      </div>
      {/* Live regions stay in the document, so that what appears in them is announced. */}
      <div role="status">
        {step === "downloading" && (
          <p>Descargando la actualización{percent === null ? "…" : ` (${percent}%)`}</p>
        )}
        {step === "installing" && <p>Deteniendo los servicios e iniciando el instalador…</p>}
      </div>
      <div role="alert">{step === "error" && error && <p className="error-line">{error}</p>}</div>
      {step === "confirm" && (
        <Modal
          title={`Actualizar a la versión ${latestVersion}`}
          footer={
            <>
              <Button variant="outline" onClick={() => setStep("idle")}>
                Cancelar
              </Button>
              <Button variant="primary" disabled={busy} onClick={() => void updateNow()}>
                Actualizar ahora
              </Button>
            </>
          }
        >
          <p>
            Velmo Hub descargará la actualización, detendrá los servicios y se cerrará mientras se
            instala. Windows te pedirá permiso para instalar.
          </p>
          <p>
            Las cajas, meseros y la cocina perderán la conexión unos minutos, hasta que Velmo Hub
            vuelva a abrirse solo. Hazlo en un momento sin clientes.
          </p>
        </Modal>
      )}
    </div>
  );
}
