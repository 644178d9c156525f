import { render, screen, within } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { UpdateBanner, downloadAddress } from "./UpdateBanner";
import { downloadUpdate, getUpdateStatus, type UpdateStatus } from "../hubClient";
import { invoke, openUrl } from "../native";
import { advance } from "../testing/time";
import { deferred } from "../testing/deferred";
import { press } from "../testing/press";

vi.mock("../hubClient", () => ({
  getUpdateStatus: vi.fn(),
  downloadUpdate: vi.fn(),
}));
vi.mock("../native", () => ({
  invoke: vi.fn(),
  openUrl: vi.fn(),
}));

const updateStatus = vi.mocked(getUpdateStatus);
const download = vi.mocked(downloadUpdate);
const shell = vi.mocked(invoke);
const open = vi.mocked(openUrl);

const INSTALLER = "/tmp/velmo-hub-update/VelmoHubSetup-1.10.0.exe";

function status(fields: Partial<UpdateStatus>): UpdateStatus {
  return {
    available: true,
    version: "1.10.0",
    phase: "IDLE",
    receivedBytes: 0,
    totalBytes: 0,
    ...fields,
  };
}
const downloading = (receivedBytes: number, totalBytes: number) =>
  status({ phase: "DOWNLOADING", receivedBytes, totalBytes });
const ready = status({ phase: "READY", installerPath: INSTALLER });

function renderBanner(props: { appVersion?: string; latestVersion?: string | null } = {}) {
  const order: string[] = [];
  const stopServices = vi.fn(async () => {
    order.push("stop");
  });
  const restartServices = vi.fn(async () => {
    order.push("restart");
  });
  const view = render(
    <UpdateBanner
      appVersion={props.appVersion ?? "1.9.3"}
      latestVersion={props.latestVersion === undefined ? "1.10.0" : props.latestVersion}
      stopServices={stopServices}
      restartServices={restartServices}
    />,
  );
  return { stopServices, restartServices, order, view };
}

/** Renders the banner with the in-place update offered and presses through to "Actualizar ahora". */
async function startUpdate() {
  const banner = renderBanner();
  await advance();
  await press("Actualizar");
  await press("Actualizar ahora");
  return banner;
}

beforeEach(() => {
  vi.useFakeTimers();
  updateStatus.mockReset().mockResolvedValue(status({}));
  download.mockReset();
  shell.mockReset().mockResolvedValue(undefined);
  open.mockReset().mockResolvedValue(undefined);
});

afterEach(() => {
  vi.useRealTimers();
});

describe("UpdateBanner: when it shows", () => {
  it.each([
    ["equal", "1.9.3", "1.9.3"],
    ["older", "1.9.3", "1.9.0"],
    ["equal with a missing part", "1.2.0", "1.2"],
    ["null", "1.9.3", null],
    ["empty", "1.9.3", ""],
  ])("shows nothing and asks nothing when the latest version is %s", async (_, app, latest) => {
    const { view } = renderBanner({ appVersion: app, latestVersion: latest });
    await advance();
    expect(view.container).toBeEmptyDOMElement();
    expect(updateStatus).not.toHaveBeenCalled();
  });

  it("offers the in-place update when the hub server can fetch exactly that version", async () => {
    updateStatus.mockResolvedValue(status({ version: "0.10.0" }));
    renderBanner({ appVersion: "0.9.9", latestVersion: "0.10.0" });
    expect(
      screen.getByText(
        "Hay una versión 0.10.0 disponible (tienes 0.9.9). Descárgala e instálala para recibir las últimas mejoras.",
      ),
    ).toBeInTheDocument();
    await advance();
    expect(
      screen.getByText(
        "Hay una versión 0.10.0 disponible (tienes 0.9.9). Actualiza para recibir las últimas mejoras.",
      ),
    ).toBeInTheDocument();
    expect(screen.getByRole("button", { name: "Actualizar" })).toBeEnabled();
    expect(updateStatus).toHaveBeenCalledTimes(1);
  });

  it.each([
    ["answers another version", () => updateStatus.mockResolvedValue(status({ version: "1.9.9" }))],
    ["cannot fetch it", () => updateStatus.mockResolvedValue(status({ available: false }))],
    ["fails", () => updateStatus.mockRejectedValue(new Error("request failed (500)"))],
  ])("offers the browser download when the hub server %s", async (_, arrange) => {
    arrange();
    renderBanner();
    await advance();
    expect(screen.queryByRole("button", { name: "Actualizar" })).toBeNull();
    await press("Descargar");
    expect(open).toHaveBeenCalledWith("https://descargas.velmo.app/VelmoHubSetup-latest.exe");
    expect(download).not.toHaveBeenCalled();
  });

  it("builds the download address from the configured host", () => {
    expect(downloadAddress("dl.example.test")).toBe(
      "https://dl.example.test/VelmoHubSetup-latest.exe",
    );
  });

  it("checks again when the latest version changes, ignoring the answer about the old one", async () => {
    const first = deferred<UpdateStatus>();
    updateStatus.mockReturnValueOnce(first.promise);
    const { view, stopServices, restartServices } = renderBanner({ latestVersion: "1.10.0" });
    updateStatus.mockResolvedValueOnce(status({ version: "1.11.0", available: false }));
    view.rerender(
      <UpdateBanner
        appVersion="1.9.3"
        latestVersion="1.11.0"
        stopServices={stopServices}
        restartServices={restartServices}
      />,
    );
    await advance();
    first.resolve(status({ version: "1.10.0" }));
    await advance();
    expect(updateStatus).toHaveBeenCalledTimes(2);
    expect(screen.getByRole("button", { name: "Descargar" })).toBeInTheDocument();
  });
});

describe("UpdateBanner: the in-place update", () => {
  it("confirms, downloads with progress, stops the services and hands the installer to the shell", async () => {
    const { stopServices, restartServices } = renderBanner();
    await advance();
    await press("Actualizar");
    const dialog = screen.getByRole("dialog", { name: "Actualizar a la versión 1.10.0" });
    expect(dialog).toHaveTextContent(
      "Velmo Hub descargará la actualización, detendrá los servicios y se cerrará mientras se instala. Windows te pedirá permiso para instalar.",
    );
    expect(dialog).toHaveTextContent(
      "Las cajas, meseros y la cocina perderán la conexión unos minutos, hasta que Velmo Hub vuelva a abrirse solo. Hazlo en un momento sin clientes.",
    );
    // Pressing the banner's button again keeps the dialog.
    await press("Actualizar");
    expect(screen.getByRole("dialog")).toBeInTheDocument();

    download.mockResolvedValue(downloading(0, 0));
    updateStatus
      .mockResolvedValueOnce(downloading(50, 200))
      .mockResolvedValueOnce(downloading(300, 200))
      .mockResolvedValueOnce(ready);
    await press("Actualizar ahora");
    expect(screen.queryByRole("dialog")).toBeNull();
    expect(screen.getByText("Descargando la actualización…")).toBeInTheDocument();
    expect(screen.getByRole("button", { name: "Actualizar" })).toBeDisabled();

    await advance(500);
    expect(screen.getByText("Descargando la actualización (25%)")).toBeInTheDocument();
    await advance(500);
    expect(screen.getByText("Descargando la actualización (100%)")).toBeInTheDocument();
    await advance(500);

    expect(screen.getByText("Deteniendo los servicios e iniciando el instalador…")).toBeVisible();
    expect(stopServices).toHaveBeenCalledTimes(1);
    expect(shell).toHaveBeenCalledWith("run_installer", { path: INSTALLER });
    expect(restartServices).not.toHaveBeenCalled();
    expect(screen.getByRole("button", { name: "Actualizar" })).toBeDisabled();
  });

  it("polls the download one call at a time", async () => {
    download.mockResolvedValue(downloading(10, 100));
    const slow = deferred<UpdateStatus>();
    await startUpdate();
    updateStatus.mockClear().mockReturnValueOnce(slow.promise);
    await advance(500);
    expect(updateStatus).toHaveBeenCalledTimes(1);
    await advance(3000);
    expect(updateStatus).toHaveBeenCalledTimes(1);
    updateStatus.mockResolvedValueOnce(ready);
    slow.resolve(downloading(20, 100));
    await advance(499);
    expect(updateStatus).toHaveBeenCalledTimes(1);
    await advance(1);
    expect(updateStatus).toHaveBeenCalledTimes(2);
  });

  it("starts the services again after a refused elevation and then shows the shell's message", async () => {
    download.mockResolvedValue(ready);
    shell.mockRejectedValue("Se canceló la actualización.");
    const restarted = deferred<void>();
    const banner = renderBanner();
    banner.restartServices.mockImplementation(async () => {
      banner.order.push("restart");
      await restarted.promise;
    });
    await advance();
    await press("Actualizar");
    await press("Actualizar ahora");
    await advance();

    expect(banner.order).toEqual(["stop", "restart"]);
    expect(screen.queryByText("Se canceló la actualización.")).toBeNull();
    restarted.resolve();
    await advance();
    expect(screen.getByText("Se canceló la actualización.")).toBeInTheDocument();
    expect(screen.getByRole("button", { name: "Reintentar" })).toBeEnabled();
  });

  it.each([
    [
      "READY without installerPath",
      status({ phase: "READY" }),
      "No se pudo descargar la actualización.",
    ],
    [
      "a download that ended with the hub server's error",
      status({ phase: "FAILED", error: "Sin espacio en disco" }),
      "Sin espacio en disco",
    ],
    [
      "a download that ended without an error",
      status({ phase: "IDLE" }),
      "No se pudo descargar la actualización.",
    ],
  ])("fails on %s and leaves the services running", async (_, final, message) => {
    download.mockResolvedValue(final);
    const { stopServices } = await startUpdate();
    await advance();
    expect(screen.getByText(message)).toBeInTheDocument();
    expect(screen.getByRole("button", { name: "Reintentar" })).toBeEnabled();
    expect(stopServices).not.toHaveBeenCalled();
    expect(shell).not.toHaveBeenCalled();
  });

  it.each([
    ["a rejection without text", { reason: 42 }, "No se pudo iniciar el instalador."],
    ["an empty rejection", "", "No se pudo iniciar el instalador."],
  ])("shows the fallback for %s from run_installer", async (_, rejection, message) => {
    download.mockResolvedValue(ready);
    shell.mockRejectedValue(rejection);
    const { restartServices } = await startUpdate();
    await advance();
    expect(restartServices).toHaveBeenCalledTimes(1);
    expect(screen.getByText(message)).toBeInTheDocument();
  });

  it("shows the restart's failure when the services cannot be started again", async () => {
    download.mockResolvedValue(ready);
    shell.mockRejectedValue("Se canceló la actualización.");
    const banner = renderBanner();
    banner.restartServices.mockRejectedValue(new Error("request failed (503)"));
    await advance();
    await press("Actualizar");
    await press("Actualizar ahora");
    await advance();
    expect(screen.getByText("request failed (503)")).toBeInTheDocument();
    expect(screen.queryByText("Se canceló la actualización.")).toBeNull();
  });

  it("keeps the last percentage of a failed attempt until the next one reports progress", async () => {
    download.mockResolvedValueOnce(downloading(50, 200));
    await startUpdate();
    updateStatus.mockRejectedValueOnce(new Error("request failed (500)"));
    await advance();
    expect(screen.getByText("Descargando la actualización (25%)")).toBeInTheDocument();
    await advance(500);
    expect(screen.getByText("request failed (500)")).toBeInTheDocument();
    expect(screen.queryByText(/Descargando/)).toBeNull();

    const second = deferred<UpdateStatus>();
    download.mockReturnValueOnce(second.promise);
    await press("Reintentar");
    await press("Actualizar ahora");
    expect(screen.queryByText("request failed (500)")).toBeNull();
    expect(screen.getByText("Descargando la actualización (25%)")).toBeInTheDocument();
    updateStatus.mockResolvedValueOnce(ready);
    second.resolve(downloading(150, 200));
    await advance();
    expect(screen.getByText("Descargando la actualización (75%)")).toBeInTheDocument();
  });

  it("stops polling the download when the banner goes away", async () => {
    download.mockResolvedValue(downloading(10, 100));
    updateStatus.mockResolvedValue(downloading(20, 100));
    const { view } = await startUpdate();
    await advance(1000);
    const polls = updateStatus.mock.calls.length;
    view.unmount();
    await advance(5000);
    expect(updateStatus.mock.calls.length).toBeLessThanOrEqual(polls + 1);
  });

  it("goes back to idle on Cancelar", async () => {
    renderBanner();
    await advance();
    await press("Actualizar");
    await press("Cancelar");
    expect(screen.queryByRole("dialog")).toBeNull();
    expect(download).not.toHaveBeenCalled();
    expect(screen.getByRole("button", { name: "Actualizar" })).toBeEnabled();
  });

  it("shows Reintentar without a message line for an empty failure message", async () => {
    download.mockRejectedValue(new Error(""));
    await startUpdate();
    await advance();
    expect(screen.getByRole("button", { name: "Reintentar" })).toBeEnabled();
    expect(document.querySelector(".error-line")).toBeNull();
  });
});

describe("UpdateBanner: keyboard and screen readers", () => {
  it("announces the download as a status and its failure as an alert", async () => {
    download.mockResolvedValue(downloading(50, 200));
    const failing = deferred<UpdateStatus>();
    updateStatus.mockResolvedValue(status({}));
    const { view } = renderBanner();
    await advance();
    updateStatus.mockReturnValueOnce(failing.promise);
    await press("Actualizar");
    await press("Actualizar ahora");
    const banner = view.container;
    expect(within(banner).getByRole("status")).toHaveTextContent(
      "Descargando la actualización (25%)",
    );
    expect(within(banner).getByRole("alert")).toBeEmptyDOMElement();
    await advance(500);
    failing.resolve(status({ phase: "ERROR", error: "Sin conexión con el servidor." }));
    await advance();
    expect(within(banner).getByRole("alert")).toHaveTextContent("Sin conexión con el servidor.");
    expect(within(banner).getByRole("status")).toBeEmptyDOMElement();
  });

  it("puts focus on the banner's status line when the dialog starts the update", async () => {
    download.mockReturnValue(new Promise(() => undefined));
    const { view } = renderBanner();
    await advance();
    await press("Actualizar");
    await press("Actualizar ahora");
    await advance(0);
    expect(screen.getByRole("button", { name: "Actualizar" })).toBeDisabled();
    expect(document.activeElement).toBe(within(view.container).getByRole("status"));
  });
});
