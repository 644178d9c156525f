// The accessibility checker (axe-core) on every view of the built page, each dialog open, and the
// backups panel while a backup and a restore run: nothing serious or critical may be found.

import { describe, it } from "node:test";
import assert from "node:assert/strict";
import {
  openDashboard,
  runningStatus,
  seriousAccessibilityFindings,
  useHarness,
} from "./harness.mjs";

const BACKUP_DIR = "C:\\ProgramData\\VelmoHub\\backups";
const BACKUP_FILE = `${BACKUP_DIR}\\velmo-2026-12-13-0300.zip`;

/** An answer the test gives when it chooses; until then the request stays open. */
function held() {
  let release;
  const promise = new Promise((resolve) => (release = resolve));
  return { route: () => promise, release: (answer) => release(answer) };
}

describe("accessibility of the built page", () => {
  let browser;
  let site;
  let hub;
  useHarness((harness) => ({ browser, site, hub } = harness));

  async function expectClean(page, where) {
    const findings = await seriousAccessibilityFindings(page);
    assert.deepEqual(findings, [], `${where}: ${JSON.stringify(findings, null, 2)}`);
  }

  it("the starting view and the failure view", async () => {
    hub.reset();
    const { context, page } = await openDashboard(browser, site.origin, hub, { port: 0 });
    try {
      await page.getByText("Iniciando Velmo Hub…").waitFor();
      await expectClean(page, "starting view");
      await page.getByRole("alert").getByText("Velmo Hub no pudo iniciar.").waitFor();
      await expectClean(page, "failure view");
    } finally {
      await context.close();
    }
  });

  it("the control panel with each of its dialogs open", async () => {
    hub.reset();
    hub.state.status = runningStatus({ appVersion: "0.1.0", latestVersion: "0.2.0" });
    hub.state.update = { ...hub.state.update, available: true, version: "0.2.0" };
    hub.state.credentials = { email: "admin@restaurante.local", password: "Kx7q-2Lm9-wPz4" };
    hub.state.backups = [
      {
        id: "b1",
        path: BACKUP_FILE,
        createdAt: "2026-12-13T03:00:12Z",
        sizeBytes: 48_392_112,
        appVersion: "0.1.0",
        preRestoreSafety: true,
        status: "SUCCESS",
        verifiedAt: "2026-12-13T04:00:00Z",
      },
    ];
    Object.assign(hub.state.backupStatus, {
      rehearsal: {
        backupCreatedAt: "2026-12-12T03:00:00Z",
        status: "ERROR",
        errorMessage: "el archivo está incompleto",
        ranAt: "2026-12-13T04:00:00Z",
      },
      spaceWarnings: [{ kind: "DATA_DISK", freeBytes: 1_610_612_736 }],
    });
    hub.routes.set("POST /api/backup/inspect", () => ({
      body: { createdAt: "2026-12-13T03:00:12Z", appVersion: "0.1.0", madeHere: false },
    }));
    hub.routes.set("POST /api/backup/restore", () => ({
      status: 409,
      body: { error: "No se pudo guardar la copia.", code: "BACKUP_SAFETY_FAILED" },
    }));
    const { context, page } = await openDashboard(browser, site.origin, hub);
    try {
      const firstRun = page.getByRole("dialog", { name: "Contraseña del administrador local" });
      await firstRun.waitFor();
      await expectClean(page, "first-run password");
      await firstRun.getByRole("button", { name: "Continuar" }).click();
      await page.getByText(/no se puede volver a mostrar/).waitFor();
      await expectClean(page, "first-run confirmation");
      await page.getByRole("button", { name: "Sí, ya la guardé" }).click();
      await firstRun.waitFor({ state: "detached" });
      await page.getByText("Verificado").waitFor();
      await expectClean(page, "control panel");

      await page.getByRole("button", { name: "Restablecer contraseña" }).click();
      const reset = page.getByRole("dialog", {
        name: "Restablecer la contraseña del administrador",
      });
      await reset.waitFor();
      await expectClean(page, "password reset confirmation");
      await reset.getByRole("button", { name: "Restablecer", exact: true }).click();
      const newPassword = page.getByRole("dialog", { name: "Nueva contraseña del administrador" });
      await newPassword.getByText("Nueva-Temporal-42").waitFor();
      await expectClean(page, "new password");
      await newPassword.getByRole("button", { name: "Continuar" }).click();
      await page.getByRole("button", { name: "Sí, ya la guardé" }).click();
      await newPassword.waitFor({ state: "detached" });

      await page.locator(".update-banner").getByRole("button", { name: "Actualizar" }).click();
      const update = page.getByRole("dialog", { name: "Actualizar a la versión 0.2.0" });
      await update.waitFor();
      await expectClean(page, "update confirmation");
      await update.getByRole("button", { name: "Cancelar" }).click();
      await update.waitFor({ state: "detached" });

      await page.getByRole("button", { name: "Respaldar ahora" }).click();
      const destination = page.getByRole("dialog", { name: "¿Dónde guardar el respaldo?" });
      await destination.waitFor();
      await expectClean(page, "backup destination");
      await destination.getByRole("button", { name: "Cancelar" }).click();
      await destination.waitFor({ state: "detached" });

      await page.getByRole("button", { name: "Restaurar", exact: true }).click();
      const confirm = page.getByRole("dialog", { name: "Restaurar respaldo" });
      await confirm.getByText(/no se hizo en este equipo/).waitFor();
      await expectClean(page, "restore confirmation");
      await confirm.getByRole("button", { name: "Sí, restaurar" }).click();
      const safety = page.getByRole("dialog", { name: "No se pudo guardar la copia previa" });
      await safety.waitFor();
      await expectClean(page, "safety copy failed");
      await safety.getByRole("button", { name: "Cancelar" }).click();
    } finally {
      await context.close();
    }
  });

  it("the backups panel while a backup and then a restore run", async () => {
    hub.reset();
    hub.state.backups = [
      {
        id: "b1",
        path: BACKUP_FILE,
        createdAt: "2026-12-13T03:00:12Z",
        sizeBytes: 1_048_576,
        appVersion: "0.1.0",
        preRestoreSafety: false,
        status: "SUCCESS",
      },
    ];
    hub.routes.set("POST /api/backup/inspect", () => ({
      body: { createdAt: "2026-12-13T03:00:12Z", appVersion: "0.1.0", madeHere: true },
    }));
    const backup = held();
    const restore = held();
    hub.routes.set("POST /api/backup/now", backup.route);
    hub.routes.set("POST /api/backup/restore", restore.route);
    const { context, page } = await openDashboard(browser, site.origin, hub);
    try {
      await page.getByRole("button", { name: "Respaldar ahora" }).click();
      await page.getByRole("button", { name: /Esta máquina/ }).click();
      await page.getByText("Preparando el respaldo…").waitFor();
      await expectClean(page, "backup running");
      backup.release({ body: { status: "SUCCESS", errorMessage: null } });
      await page.getByText(/Respaldo guardado/).waitFor();

      await page.getByRole("button", { name: "Restaurar", exact: true }).click();
      await page.getByRole("button", { name: "Sí, restaurar" }).click();
      await page.getByText("Restaurando… no cierres Velmo Hub hasta que termine.").waitFor();
      await expectClean(page, "restore running");
      restore.release({ body: {} });
      await page.getByText(/Restauración completada/).waitFor();
    } finally {
      await context.close();
    }
  });
});
