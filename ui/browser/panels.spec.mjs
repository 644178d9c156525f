// The administrator credentials, the update banner and the backups panel of the built dashboard
// in headless Chromium, against the stand-in hub server and bridge.

import { describe, it } from "node:test";
import assert from "node:assert/strict";
import { join } from "node:path";
import { openDashboard, runningStatus, screenshotDir, useHarness, waitUntil } from "./harness.mjs";

const INSTALLER = "/tmp/velmo-hub-update/VelmoHubSetup-0.2.0.exe";
const BACKUP_DIR = "C:\\ProgramData\\VelmoHub\\backups";

/** The shell refuses the installer the way a declined elevation prompt does. */
function refuseInstaller(page) {
  return page.evaluate(() => {
    const handler = window.webkit.messageHandlers.velmo;
    const original = handler.postMessage.bind(handler);
    handler.postMessage = async (message) => {
      if (message.cmd === "run_installer") {
        window.__bridge.calls.push(message);
        throw new Error("Se canceló la actualización.");
      }
      return original(message);
    };
  });
}

function backupEntries() {
  return [
    {
      id: "b3",
      path: `${BACKUP_DIR}\\velmo-2026-12-13-0300.zip`,
      createdAt: "2026-12-13T03:00:12Z",
      sizeBytes: 48_392_112,
      appVersion: "0.1.0",
      preRestoreSafety: false,
      status: "SUCCESS",
    },
    {
      id: "b2",
      path: `${BACKUP_DIR}\\antes-de-restaurar-2026-12-12.zip`,
      createdAt: "2026-12-12T18:44:05Z",
      sizeBytes: 1_572_864,
      appVersion: null,
      preRestoreSafety: true,
      status: "SUCCESS",
    },
    {
      id: "b1",
      path: `${BACKUP_DIR}\\velmo-2026-12-11-0300.zip`,
      createdAt: "2026-12-11T03:00:09Z",
      sizeBytes: 1_048_576,
      appVersion: "0.1.0",
      preRestoreSafety: false,
      status: "ERROR",
    },
  ];
}

describe("credentials, update banner and backups panel in the browser", () => {
  let browser;
  let site;
  let hub;
  useHarness((harness) => ({ browser, site, hub } = harness));

  it("shows the first-run password once and acknowledges it once", async () => {
    hub.state.status = runningStatus();
    hub.state.credentials = { email: "admin@restaurante.local", password: "Kx7q-2Lm9-wPz4" };
    const { context, page, consoleErrors } = await openDashboard(browser, site.origin, hub);
    try {
      const dialog = page.getByRole("dialog", { name: "Contraseña del administrador local" });
      await dialog.waitFor();
      assert.equal(
        await dialog.locator("strong").textContent(),
        "admin@restaurante.local",
        "the email is in bold",
      );
      await page.getByText("Kx7q-2Lm9-wPz4").click();
      assert.equal(await page.evaluate(() => String(window.getSelection())), "Kx7q-2Lm9-wPz4");
      await page.screenshot({ path: join(screenshotDir, "credentials.png") });

      await page.getByRole("button", { name: "Continuar" }).click();
      await page.getByText(/no se puede volver a mostrar/).waitFor();
      await page.screenshot({ path: join(screenshotDir, "credentials-confirm.png") });
      await page.getByRole("button", { name: "Sí, ya la guardé" }).click();
      await dialog.waitFor({ state: "detached" });
      // The page forgets the password on the hub server once the person has confirmed.
      await waitUntil(() => hub.count("DELETE", "/api/first-run-credentials") >= 1);
      assert.equal(hub.count("DELETE", "/api/first-run-credentials"), 1);
      assert.deepEqual(consoleErrors, []);
    } finally {
      await context.close();
    }
  });

  it("resets the password with the control token and shows the new one", async () => {
    hub.state.status = runningStatus();
    hub.state.credentials = { email: "admin@restaurante.local", password: null };
    const { context, page, consoleErrors } = await openDashboard(browser, site.origin, hub);
    try {
      await page.getByRole("button", { name: "Restablecer contraseña" }).click();
      await page
        .getByRole("dialog", { name: "Restablecer la contraseña del administrador" })
        .waitFor();
      await page.screenshot({ path: join(screenshotDir, "password-reset-confirm.png") });
      await page.getByRole("button", { name: "Restablecer", exact: true }).click();
      const dialog = page.getByRole("dialog", { name: "Nueva contraseña del administrador" });
      await dialog.waitFor();
      await dialog.getByText("Nueva-Temporal-42").waitFor();
      await page.screenshot({ path: join(screenshotDir, "credentials-reset.png") });
      const reset = hub.requests.find((r) => r.path === "/api/admin-password/reset");
      assert.equal(reset.headers["x-hub-control-token"], hub.token);
      await page.getByRole("button", { name: "Continuar" }).click();
      await page.getByRole("button", { name: "Sí, ya la guardé" }).click();
      await dialog.waitFor({ state: "detached" });
      assert.equal(hub.count("DELETE", "/api/first-run-credentials"), 1, "no new ack");
      assert.deepEqual(consoleErrors, []);
    } finally {
      await context.close();
    }
  });

  it("downloads an update, and after a refused elevation starts the services again", async () => {
    hub.state.status = runningStatus({ appVersion: "0.1.0", latestVersion: "0.2.0" });
    hub.state.update = {
      available: true,
      version: "0.2.0",
      phase: "IDLE",
      installerPath: null,
      error: null,
      receivedBytes: 0,
      totalBytes: 0,
    };
    let polls = 0;
    hub.routes.set("POST /api/update/download", (req) => {
      if (req.headers["x-hub-control-token"] !== hub.token) {
        return { status: 401, body: { error: "No autorizado." } };
      }
      polls = 0;
      return { body: { ...hub.state.update, phase: "DOWNLOADING", totalBytes: 200 } };
    });
    hub.routes.set("GET /api/update/status", () => {
      if (hub.count("POST", "/api/update/download") === 0) return { body: hub.state.update };
      polls++;
      // Long enough at 50% for a screenshot, then ready.
      if (polls < 6)
        return {
          body: { ...hub.state.update, phase: "DOWNLOADING", receivedBytes: 100, totalBytes: 200 },
        };
      return { body: { ...hub.state.update, phase: "READY", installerPath: INSTALLER } };
    });
    const { context, page, consoleErrors } = await openDashboard(browser, site.origin, hub);
    try {
      await refuseInstaller(page);
      const banner = page.locator(".update-banner");
      await banner
        .getByText(
          "Hay una versión 0.2.0 disponible (tienes 0.1.0). Actualiza para recibir las últimas mejoras.",
        )
        .waitFor();
      await page.screenshot({ path: join(screenshotDir, "update-banner.png") });

      await banner.getByRole("button", { name: "Actualizar" }).click();
      await page.getByRole("dialog", { name: "Actualizar a la versión 0.2.0" }).waitFor();
      await page.screenshot({ path: join(screenshotDir, "update-confirm.png") });
      await page.getByRole("button", { name: "Actualizar ahora" }).click();
      await banner.getByText("Descargando la actualización (50%)").waitFor();
      await banner.screenshot({ path: join(screenshotDir, "update-downloading.png") });

      await banner.getByText("Se canceló la actualización.").waitFor({ timeout: 10_000 });
      await banner.getByRole("button", { name: "Reintentar" }).waitFor();
      await banner.screenshot({ path: join(screenshotDir, "update-refused.png") });

      const installs = await page.evaluate(() =>
        window.__bridge.calls.filter((c) => c.cmd === "run_installer").map((c) => c.args),
      );
      assert.deepEqual(installs, [{ path: INSTALLER }]);
      const order = hub.requests
        .filter((r) => r.path === "/api/stop" || r.path === "/api/start")
        .map((r) => r.path);
      assert.deepEqual(order, ["/api/stop", "/api/start"], "stopped, then started again");
      assert.deepEqual(consoleErrors, []);
    } finally {
      hub.routes.clear();
      await context.close();
    }
  });

  it("shows the backups with a list, a running backup's progress and the safety-copy flow", async () => {
    hub.state.status = runningStatus();
    hub.state.credentials = { email: "admin@restaurante.local", password: null };
    hub.state.backups = backupEntries();
    hub.state.backupStatus = {
      destDir: BACKUP_DIR,
      defaultDestDir: BACKUP_DIR,
      nextScheduledRun: "2026-12-14T03:00:00Z",
      lastRun: { status: "ERROR", errorMessage: "No hay espacio suficiente en el disco." },
      progress: null,
    };
    let finishBackup;
    hub.routes.set("POST /api/backup/now", () => {
      hub.state.backupStatus.progress = { phase: "Copiando la base de datos", percent: 40 };
      return new Promise((resolve) => {
        finishBackup = () => {
          hub.state.backupStatus.progress = null;
          hub.state.backupStatus.lastRun = { status: "SUCCESS", errorMessage: null };
          resolve({ body: { status: "SUCCESS", errorMessage: null } });
        };
      });
    });
    hub.routes.set("POST /api/backup/inspect", () => ({
      body: { createdAt: "2026-12-13T03:00:12Z", appVersion: "0.1.0" },
    }));
    hub.routes.set("POST /api/backup/restore", (_req, body) =>
      body.skipSafetySnapshot
        ? { body: { ok: true } }
        : {
            status: 409,
            body: {
              error: "No se pudo guardar la copia de los datos actuales.",
              code: "BACKUP_SAFETY_FAILED",
            },
          },
    );
    const { context, page, consoleErrors } = await openDashboard(browser, site.origin, hub, {
      height: 1100,
    });
    try {
      const card = page.locator("section", {
        has: page.getByRole("heading", { name: "Respaldos" }),
      });
      await card.getByText("Último falló").waitFor();
      await card.getByText("No hay espacio suficiente en el disco.").waitFor();
      await card.getByText("46.2 MB · v0.1.0").waitFor();
      await card.getByText("Antes de restaurar").waitFor();
      await card.getByText("Dañado").waitFor();
      await page.screenshot({ path: join(screenshotDir, "backups.png"), fullPage: true });

      await card.getByRole("button", { name: "Respaldar ahora" }).click();
      await page.getByRole("dialog", { name: "¿Dónde guardar el respaldo?" }).waitFor();
      await page.screenshot({ path: join(screenshotDir, "backups-destination.png") });
      await page.getByRole("button", { name: /Esta máquina/ }).click();
      await card.getByText("Copiando la base de datos 40%").waitFor();
      const bar = card.getByRole("progressbar", { name: "Progreso" });
      assert.equal(await bar.getAttribute("aria-valuenow"), "40");
      const ratio = await bar.evaluate((track) => {
        const indicator = track.firstElementChild;
        return indicator.getBoundingClientRect().width / track.getBoundingClientRect().width;
      });
      // The width eases to its value; read it once the easing has ended.
      const settled = await page
        .waitForFunction(() => {
          const track = document.querySelector('[role="progressbar"]');
          const indicator = track.firstElementChild;
          return (
            indicator.getAnimations().length === 0 &&
            indicator.getBoundingClientRect().width / track.getBoundingClientRect().width
          );
        })
        .then((h) => h.jsonValue());
      assert.ok(
        Math.abs(settled - 0.4) < 0.01,
        `indicator at 40% of the track (${ratio}, ${settled})`,
      );
      await card.screenshot({ path: join(screenshotDir, "backups-progress.png") });
      finishBackup();
      await card.getByText(/^Respaldo guardado en esta máquina\./).waitFor();
      await card.getByText("Al día").waitFor();
      assert.deepEqual(hub.requests.find((r) => r.path === "/api/backup/now").body, {
        destDir: BACKUP_DIR,
      });

      await card.getByRole("button", { name: "Restaurar", exact: true }).first().click();
      await page.getByRole("dialog", { name: "Restaurar respaldo" }).waitFor();
      await page.getByRole("button", { name: "Sí, restaurar" }).click();
      const failed = page.getByRole("dialog", { name: "No se pudo guardar la copia previa" });
      await failed.getByText("No se pudo guardar la copia de los datos actuales.").waitFor();
      await page.screenshot({ path: join(screenshotDir, "backups-safety-failed.png") });
      await page.getByRole("button", { name: "Restaurar sin copia previa" }).click();
      await card.getByText(/^Restauración completada\./).waitFor();
      const restores = hub.requests
        .filter((r) => r.path === "/api/backup/restore")
        .map((r) => r.body);
      const path = backupEntries()[0].path;
      assert.deepEqual(restores, [
        { path, skipSafetySnapshot: false },
        { path, skipSafetySnapshot: true },
      ]);
      // Chromium reports the refused restore's 409 answer itself; nothing else may appear.
      assert.deepEqual(
        consoleErrors.filter((e) => !/status of 409/.test(e)),
        [],
      );
    } finally {
      hub.routes.clear();
      await context.close();
    }
  });
});
