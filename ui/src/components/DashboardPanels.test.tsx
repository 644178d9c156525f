// The credentials dialog, password reset, update banner and backups panel as the control panel
// wires them: the page's own client against a stand-in hub server and a stand-in shell.

import { render, screen, within } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { Dashboard } from "../Dashboard";
import { resetPortCache, type StatusRecord } from "../hubClient";
import { createFakeHub, json, runningStatus, type FakeHub } from "../testing/fakeHub";
import { invoke, pickFile, pickFolder, shell } from "../testing/fakeShell";
import { advance } from "../testing/time";
import { deferred } from "../testing/deferred";
import { press } from "../testing/press";

vi.mock("../native", () => import("../testing/fakeShell"));

const BACKUP_DIR = "C:\\ProgramData\\VelmoHub\\backups";
const BACKUP_FILE = "E:\\velmo-2026-12-13.zip";
const INSTALLER = "/tmp/velmo-hub-update/VelmoHubSetup-1.5.0.exe";

let hub: FakeHub;

const button = (name: string | RegExp) => screen.getByRole("button", { name });

async function renderReady(status: StatusRecord = runningStatus()) {
  hub.status = status;
  shell.port = 4711;
  render(<Dashboard />);
  await advance();
  screen.getByRole("heading", { level: 1, name: "Velmo Hub" });
}

beforeEach(() => {
  vi.useFakeTimers();
  shell.reset();
  resetPortCache();
  hub = createFakeHub();
  hub.routes.set("GET /api/backup/status", () => ({
    destDir: BACKUP_DIR,
    defaultDestDir: BACKUP_DIR,
    nextScheduledRun: null,
    lastRun: null,
    progress: null,
  }));
  hub.routes.set("GET /api/backup/list", () => []);
  hub.routes.set("GET /api/update/status", () => ({
    available: false,
    version: "",
    phase: "IDLE",
    receivedBytes: 0,
    totalBytes: 0,
  }));
  vi.stubGlobal("fetch", hub.fetch);
});

afterEach(() => {
  vi.useRealTimers();
  vi.unstubAllGlobals();
});

describe("first-run credentials in the control panel", () => {
  it("sends exactly one acknowledgement through the two-step close, then asks again", async () => {
    hub.credentials = { email: "admin@local", password: "s3creta-9" };
    await renderReady();
    const dialog = screen.getByRole("dialog", { name: "Contraseña del administrador local" });
    expect(within(dialog).getByText("s3creta-9")).toBeInTheDocument();

    await press("Continuar");
    await press("Volver");
    await press("Continuar");
    expect(hub.count("DELETE", "/api/first-run-credentials")).toBe(0);
    await press("Sí, ya la guardé");
    expect(hub.count("DELETE", "/api/first-run-credentials")).toBe(1);
    expect(screen.queryByRole("dialog")).toBeNull();

    const asked = hub.count("GET", "/api/first-run-credentials");
    await advance(400);
    expect(hub.count("GET", "/api/first-run-credentials")).toBe(asked + 1);
    expect(screen.queryByRole("dialog")).toBeNull();
    expect(hub.count("DELETE", "/api/first-run-credentials")).toBe(1);
  });

  it("shows no dialog for a password without an email", async () => {
    hub.credentials = { email: "", password: "s3creta-9" };
    await renderReady();
    expect(screen.queryByRole("dialog")).toBeNull();
  });
});

describe("password reset in the header", () => {
  it("is disabled while the web server is not running", async () => {
    await renderReady(runningStatus({ server: "STARTING" }));
    expect(button("Restablecer contraseña")).toBeDisabled();
  });

  it("resets with the control token and closes without acknowledging anything", async () => {
    hub.routes.set("POST /api/admin-password/reset", () => ({
      email: "admin@local",
      password: "Temporal-77",
    }));
    await renderReady();
    await press("Restablecer contraseña");
    await press("Restablecer");
    const reset = hub.requests.find((r) => r.path === "/api/admin-password/reset")!;
    expect(reset.method).toBe("POST");
    expect(reset.headers["X-Hub-Control-Token"]).toBe(shell.token);
    screen.getByRole("dialog", { name: "Nueva contraseña del administrador" });
    await press("Continuar");
    await press("Sí, ya la guardé");
    expect(screen.queryByRole("dialog")).toBeNull();
    expect(hub.count("DELETE", "/api/first-run-credentials")).toBe(0);
  });

  it("shows the hub server's refusal in the confirmation", async () => {
    hub.routes.set("POST /api/admin-password/reset", () => json({ error: "No autorizado." }, 401));
    await renderReady();
    await press("Restablecer contraseña");
    await press("Restablecer");
    expect(screen.getByRole("dialog")).toHaveTextContent("No autorizado.");
  });
});

describe("update banner in the control panel", () => {
  it("stops the services, and starts them again when the installer is refused", async () => {
    hub.routes.set("GET /api/update/status", () => ({
      available: true,
      version: "1.5.0",
      phase: "READY",
      installerPath: INSTALLER,
      receivedBytes: 10,
      totalBytes: 10,
    }));
    hub.routes.set("POST /api/update/download", () => ({
      available: true,
      version: "1.5.0",
      phase: "READY",
      installerPath: INSTALLER,
      receivedBytes: 10,
      totalBytes: 10,
    }));
    const shellCommands = invoke.getMockImplementation()!;
    invoke.mockImplementation(async (command, args) =>
      command === "run_installer"
        ? Promise.reject("Se canceló la actualización.")
        : shellCommands(command, args),
    );
    await renderReady(runningStatus({ appVersion: "1.4.0", latestVersion: "1.5.0" }));
    await press("Actualizar");
    await press("Actualizar ahora");
    await advance(1000);

    const download = hub.requests.find((r) => r.path === "/api/update/download")!;
    expect(download.headers["X-Hub-Control-Token"]).toBe(shell.token);
    expect(invoke).toHaveBeenCalledWith("run_installer", { path: INSTALLER });
    const serviceCalls = hub.requests
      .filter((r) => r.path === "/api/stop" || r.path === "/api/start")
      .map((r) => r.path);
    expect(serviceCalls).toEqual(["/api/stop", "/api/start"]);
    expect(screen.getByText("Se canceló la actualización.")).toBeInTheDocument();
    expect(button("Reintentar")).toBeEnabled();
  });
});

describe("backups panel in the control panel", () => {
  it("keeps the header busy while a restore runs and polls the status at once after it", async () => {
    shell.pickedFile = BACKUP_FILE;
    hub.routes.set("POST /api/backup/inspect", () => ({
      createdAt: "2026-12-13T03:00:00Z",
      appVersion: "1.4.0",
    }));
    const restored = deferred<unknown>();
    hub.routes.set("POST /api/backup/restore", () => restored.promise);
    await renderReady();

    await press("Restaurar desde archivo…");
    expect(pickFile).toHaveBeenCalledWith(expect.any(String), [
      { name: "Respaldo de Velmo", extensions: ["zip"] },
    ]);
    await press("Sí, restaurar");
    expect(button("Reiniciar")).toBeDisabled();
    expect(button("Detener")).toBeDisabled();
    expect(button("Restablecer contraseña")).toBeDisabled();
    expect(screen.getByText("Restaurando… no cierres Velmo Hub hasta que termine.")).toBeVisible();

    const polls = hub.count("GET", "/api/status");
    restored.resolve({ ok: true });
    await advance();
    expect(hub.count("GET", "/api/status")).toBe(polls + 1);
    expect(button("Reiniciar")).toBeEnabled();
    expect(hub.requests.find((r) => r.path === "/api/backup/restore")!.body).toEqual({
      path: BACKUP_FILE,
      skipSafetySnapshot: false,
    });
  });

  it("asks for the automatic folder with its title and sends it alone", async () => {
    shell.pickedFolder = "D:\\Respaldos";
    hub.routes.set("POST /api/backup/config", () => ({}));
    await renderReady();
    await press("Cambiar carpeta automática…");
    expect(pickFolder).toHaveBeenCalledWith("Elige la carpeta de respaldo");
    expect(hub.requests.find((r) => r.path === "/api/backup/config")!.body).toEqual({
      destDir: "D:\\Respaldos",
    });
  });

  it("enables the backup only while PostgreSQL runs", async () => {
    await renderReady(runningStatus({ postgres: "STARTING" }));
    expect(button("Respaldar ahora")).toBeDisabled();
    hub.status = runningStatus();
    await advance(400);
    expect(button("Respaldar ahora")).toBeEnabled();
  });
});

describe("one busy rule across the panel", () => {
  const updateOffered = runningStatus({ appVersion: "1.4.0", latestVersion: "1.5.0" });
  const hang = () => new Promise<never>(() => undefined);
  const backupButtons = [
    "Respaldar ahora",
    "Restaurar desde archivo…",
    "Cambiar carpeta automática…",
  ];

  beforeEach(() => {
    hub.routes.set("GET /api/update/status", () => ({
      available: true,
      version: "1.5.0",
      phase: "IDLE",
      receivedBytes: 0,
      totalBytes: 0,
    }));
    hub.routes.set("POST /api/backup/inspect", () => ({
      createdAt: "2026-12-13T03:00:00Z",
      appVersion: "1.4.0",
    }));
    shell.pickedFile = BACKUP_FILE;
  });

  it.each([
    {
      what: "a stop",
      begin: async () => {
        hub.routes.set("POST /api/stop", hang);
        await press("Detener");
      },
    },
    {
      what: "a backup",
      begin: async () => {
        hub.routes.set("POST /api/backup/now", hang);
        await press("Respaldar ahora");
        await press(/Esta máquina/);
      },
    },
    {
      what: "a restore",
      begin: async () => {
        hub.routes.set("POST /api/backup/restore", hang);
        await press("Restaurar desde archivo…");
        await press("Sí, restaurar");
      },
    },
  ])("Actualizar and Actualizar ahora are disabled during $what", async ({ begin }) => {
    await renderReady(updateOffered);
    await press("Actualizar");
    const confirm = screen.getByRole("dialog", { name: "Actualizar a la versión 1.5.0" });
    expect(within(confirm).getByRole("button", { name: "Actualizar ahora" })).toBeEnabled();
    // The action starts behind the open dialog (the test reaches past its inert backdrop).
    await begin();
    expect(within(confirm).getByRole("button", { name: "Actualizar ahora" })).toBeDisabled();
    await press("Cancelar", confirm);
    expect(button("Actualizar")).toBeDisabled();
  });

  it.each([
    {
      what: "an update download",
      begin: async () => {
        hub.routes.set("POST /api/update/download", hang);
        await press("Actualizar");
        await press("Actualizar ahora");
      },
    },
    {
      what: "a stop",
      begin: async () => {
        hub.routes.set("POST /api/stop", hang);
        await press("Detener");
      },
    },
  ])("the backups buttons are disabled during $what", async ({ begin }) => {
    hub.routes.set("GET /api/backup/list", () => [
      {
        id: 1,
        path: BACKUP_FILE,
        createdAt: "2026-12-13T03:00:00Z",
        sizeBytes: 1048576,
        preRestoreSafety: false,
        status: "OK",
      },
    ]);
    await renderReady(updateOffered);
    for (const name of [...backupButtons, "Restaurar"]) expect(button(name)).toBeEnabled();
    await begin();
    for (const name of [...backupButtons, "Restaurar"]) expect(button(name)).toBeDisabled();
  });
});
