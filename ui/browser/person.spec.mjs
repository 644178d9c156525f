// The dashboard as a person meets it, in headless Chromium: what is drawn, where the focus goes,
// what can be pressed while a long action runs, and what fits in the narrowest window.

import { describe, it } from "node:test";
import assert from "node:assert/strict";
import { openDashboard, runningStatus, useHarness } from "./harness.mjs";

// No blank, hyphen or other break opportunity in it.
const LONG_PATH = `E:\\Respaldos\\${"copia_de_los_datos_del_restaurante_".repeat(6)}.zip`;

/** Waits in the page until `predicate(arg)` holds; answers its last value. */
function until(page, predicate, arg) {
  return page.waitForFunction(predicate, arg, { timeout: 10_000 }).then((h) => h.jsonValue());
}

/** The computed background of a probe element painted with a theme token. */
function tokenColour(page, token) {
  return page.evaluate((name) => {
    const probe = document.createElement("div");
    probe.style.backgroundColor = `var(${name})`;
    document.body.append(probe);
    const colour = getComputedStyle(probe).backgroundColor;
    probe.remove();
    return colour;
  }, token);
}

const activeText = (page) =>
  page.evaluate(() => {
    const at = document.activeElement;
    return { text: at?.textContent ?? "", inDialog: !!at?.closest('[role="dialog"]') };
  });

describe("the dashboard as a person meets it", () => {
  let browser;
  let site;
  let hub;
  useHarness((harness) => ({ browser, site, hub } = harness));

  function resetHub() {
    hub.reset();
    // No backup has run yet and none is planned.
    Object.assign(hub.state.backupStatus, { nextScheduledRun: null, lastRun: null });
  }

  it("draws the backup's progress bar, still at a percentage and sliding without one", async () => {
    resetHub();
    let finish;
    hub.routes.set("POST /api/backup/now", () => {
      hub.state.backupStatus.progress = { phase: "Copiando la base de datos", percent: 40 };
      return new Promise(
        (resolve) =>
          (finish = () => {
            hub.state.backupStatus.progress = null;
            resolve({ body: { status: "SUCCESS" } });
          }),
      );
    });
    const { context, page, consoleErrors } = await openDashboard(browser, site.origin, hub);
    try {
      await page.getByRole("button", { name: "Respaldar ahora" }).click();
      await page.getByRole("button", { name: /Esta máquina/ }).click();
      const bar = page.getByRole("progressbar", { name: "Progreso" });
      await bar.waitFor();
      await page.getByText("Copiando la base de datos 40%").waitFor();

      // While it runs, nothing else that is long can be started.
      for (const name of ["Detener", "Reiniciar", "Respaldar ahora", "Restaurar desde archivo…"]) {
        assert.equal(await page.getByRole("button", { name }).isDisabled(), true, name);
      }

      const muted = await tokenColour(page, "--muted");
      const primary = await tokenColour(page, "--primary");
      const rem = await page.evaluate(() =>
        parseFloat(getComputedStyle(document.documentElement).fontSize),
      );
      const track = await bar.evaluate((el) => {
        const s = getComputedStyle(el);
        const box = el.getBoundingClientRect();
        return { height: box.height, width: box.width, fill: s.backgroundColor, clip: s.overflow };
      });
      assert.equal(track.height, 0.5 * rem, "the track is 0.5rem high");
      assert.equal(track.fill, muted, "the track is filled with muted");
      assert.equal(track.clip, "hidden");
      assert.ok(track.width > 100, `the track spans the card (${track.width}px)`);

      const share = await until(
        page,
        () => {
          const el = document.querySelector('[role="progressbar"]');
          const ratio =
            el.firstElementChild.getBoundingClientRect().width / el.getBoundingClientRect().width;
          return Math.abs(ratio - 0.4) < 0.005 && ratio;
        },
        undefined,
      );
      assert.ok(Math.abs(share - 0.4) < 0.005);
      const indicator = await bar.evaluate((el) => {
        const ind = el.firstElementChild;
        const s = getComputedStyle(ind);
        return {
          height: ind.getBoundingClientRect().height,
          fill: s.backgroundColor,
          transition: [s.transitionProperty, s.transitionDuration],
          // The width's own easing is a transition, not the slide: only keyframe animations count.
          running: ind.getAnimations().filter((a) => a instanceof CSSAnimation).length,
        };
      });
      assert.equal(indicator.height, 0.5 * rem);
      assert.equal(indicator.fill, primary, "the indicator is filled with primary");
      assert.deepEqual(indicator.transition, ["width", "0.15s"]);
      assert.equal(indicator.running, 0, "a bar with a percentage stands still");

      // The hub server reports a phase without a percentage: a third of the track slides.
      hub.state.backupStatus.progress = { phase: "Comprimiendo", percent: null };
      await page.getByText("Comprimiendo", { exact: true }).waitFor();
      // The width eases from 40% to a third over 0.15 s.
      await until(page, () => {
        const el = document.querySelector('[role="progressbar"]');
        const ratio =
          el.firstElementChild.getBoundingClientRect().width / el.getBoundingClientRect().width;
        return Math.abs(ratio - 1 / 3) < 0.01;
      });
      const sliding = await bar.evaluate((el) => {
        const ind = el.firstElementChild;
        // On a busy machine the width may still be easing to its third when this is read, so
        // the list can hold that transition beside the slide.
        const animation = ind.getAnimations().find((a) => a instanceof CSSAnimation);
        return {
          share: ind.getBoundingClientRect().width / el.getBoundingClientRect().width,
          name: animation?.animationName,
          state: animation?.playState,
          fill: getComputedStyle(ind).backgroundColor,
        };
      });
      assert.ok(Math.abs(sliding.share - 1 / 3) < 0.01, `a third of the track (${sliding.share})`);
      assert.equal(sliding.name, "indeterminate-slide");
      assert.equal(sliding.state, "running");
      assert.equal(sliding.fill, primary);
      // It moves: its left edge is not where it was a moment ago.
      const left = () => bar.evaluate((el) => el.firstElementChild.getBoundingClientRect().left);
      const first = await left();
      await until(
        page,
        (x) =>
          document.querySelector('[role="progressbar"]').firstElementChild.getBoundingClientRect()
            .left !== x,
        first,
      );

      finish();
      await bar.waitFor({ state: "detached" });
      assert.equal(await page.getByRole("button", { name: "Reiniciar" }).isEnabled(), true);
      assert.deepEqual(consoleErrors, []);
    } finally {
      await context.close();
    }
  });

  it("keeps the keyboard inside the first-run dialog that opened by itself", async () => {
    resetHub();
    hub.state.credentials = { email: "admin@restaurante.local", password: "Kx7q-2Lm9-wPz4" };
    const { context, page, consoleErrors } = await openDashboard(browser, site.origin, hub);
    try {
      const dialog = page.getByRole("dialog", { name: "Contraseña del administrador local" });
      await dialog.waitFor();
      assert.deepEqual(await activeText(page), { text: "Continuar", inDialog: true });
      assert.equal(
        await dialog.evaluate((d) => d.parentElement.parentElement === document.body),
        true,
        "the dialog is drawn outside the panel",
      );

      const seen = new Set();
      for (const key of [
        "Tab",
        "Tab",
        "Tab",
        "Tab",
        "Shift+Tab",
        "Shift+Tab",
        "Shift+Tab",
        "Shift+Tab",
      ]) {
        await page.keyboard.press(key);
        const at = await activeText(page);
        assert.equal(at.inDialog, true, `focus left the dialog after ${key}: ${at.text}`);
        seen.add(at.text);
      }
      assert.deepEqual([...seen].sort(), ["Continuar", "Copiar"]);

      // Behind it nothing takes part: the header's buttons are inert.
      for (const name of ["Reiniciar", "Salir", "Respaldar ahora"]) {
        const inert = await page
          .locator("button", { hasText: name })
          .first()
          .evaluate((b) => b.closest("[inert]") !== null);
        assert.equal(inert, true, `${name} is inert behind the dialog`);
      }

      // Neither Escape nor a press beside the panel closes it or takes the focus away.
      await page.keyboard.press("Escape");
      await page.mouse.click(3, 3);
      assert.equal(await dialog.isVisible(), true);
      assert.deepEqual(await activeText(page), { text: "Continuar", inDialog: true });

      await page.keyboard.press("Enter");
      await page.getByRole("button", { name: "Volver" }).waitFor();
      assert.deepEqual(await activeText(page), { text: "Volver", inDialog: true });
      await page.getByRole("button", { name: "Sí, ya la guardé" }).click();
      await dialog.waitFor({ state: "detached" });
      assert.equal(
        await page.evaluate(() => document.querySelectorAll("[inert]").length),
        0,
        "the panel takes part again",
      );
      assert.deepEqual(consoleErrors, []);
    } finally {
      await context.close();
    }
  });

  it("draws the update's confirmation in the page's colours and returns focus to its button", async () => {
    resetHub();
    hub.state.status = runningStatus({ appVersion: "0.1.0", latestVersion: "0.2.0" });
    hub.state.update = { ...hub.state.update, available: true, version: "0.2.0" };
    const { context, page, consoleErrors } = await openDashboard(browser, site.origin, hub);
    try {
      const update = page.locator(".update-banner").getByRole("button", { name: "Actualizar" });
      await update.click();
      const dialog = page.getByRole("dialog", { name: "Actualizar a la versión 0.2.0" });
      await dialog.waitFor();
      assert.deepEqual(await activeText(page), { text: "Cancelar", inDialog: true });
      const colours = await dialog.evaluate((d) => ({
        text: getComputedStyle(d.querySelector("p")).color,
        size: getComputedStyle(d.querySelector("p")).fontSize,
        page: getComputedStyle(document.body).color,
        banner: getComputedStyle(document.querySelector(".update-banner")).color,
      }));
      assert.notEqual(colours.banner, colours.page);
      assert.equal(colours.text, colours.page, "the dialog's text is the page's, not the banner's");
      assert.equal(colours.size, "14px");

      await page.keyboard.press("Enter");
      await dialog.waitFor({ state: "detached" });
      assert.deepEqual(await activeText(page), { text: "Actualizar", inDialog: false });
      assert.deepEqual(consoleErrors, []);
    } finally {
      await context.close();
    }
  });

  it("wraps long messages inside their card and dialog at 420 px", async () => {
    resetHub();
    hub.state.backups = [
      {
        id: "b1",
        path: LONG_PATH,
        createdAt: "2026-12-13T03:00:12Z",
        sizeBytes: 1_048_576,
        appVersion: "0.1.0",
        preRestoreSafety: false,
        status: "SUCCESS",
      },
    ];
    hub.routes.set("POST /api/backup/now", () => ({
      body: { status: "ERROR", errorMessage: `No se pudo escribir en ${LONG_PATH}` },
    }));
    hub.routes.set("POST /api/backup/inspect", () => ({
      body: { createdAt: "2026-12-13T03:00:12Z", appVersion: "0.1.0" },
    }));
    hub.routes.set("POST /api/backup/restore", () => ({
      status: 409,
      body: { error: `No se pudo copiar ${LONG_PATH}`, code: "BACKUP_SAFETY_FAILED" },
    }));
    const { context, page, consoleErrors } = await openDashboard(browser, site.origin, hub, {
      width: 420,
      height: 780,
    });
    const noSidewaysScroll = () =>
      page.evaluate(() =>
        [document.documentElement, document.querySelector(".panel-main")]
          .filter(Boolean)
          .map((el) => el.scrollWidth - el.clientWidth),
      );
    try {
      await page.getByRole("button", { name: "Respaldar ahora" }).click();
      await page.getByRole("button", { name: /Esta máquina/ }).click();
      const notice = page.locator(".notice", { hasText: "No se pudo escribir en" });
      await notice.waitFor();
      const fit = await notice.evaluate((el) => {
        const card = el.closest(".card").getBoundingClientRect();
        const box = el.getBoundingClientRect();
        return {
          right: box.right,
          cardRight: card.right,
          overflow: el.scrollWidth - el.clientWidth,
        };
      });
      assert.ok(fit.right <= fit.cardRight, `the notice stays in its card: ${JSON.stringify(fit)}`);
      assert.equal(fit.overflow, 0);
      assert.deepEqual(await noSidewaysScroll(), [0, 0]);

      await page.getByRole("button", { name: "Restaurar", exact: true }).click();
      await page.getByRole("button", { name: "Sí, restaurar" }).click();
      const dialog = page.getByRole("dialog", { name: "No se pudo guardar la copia previa" });
      await dialog.getByText("No se pudo copiar").waitFor();
      const panel = await dialog.evaluate((el) => ({
        overflow: el.scrollWidth - el.clientWidth,
        right: el.getBoundingClientRect().right,
      }));
      assert.equal(panel.overflow, 0, "the dialog's text wraps inside it");
      assert.ok(panel.right <= 420, `the dialog fits the window (${panel.right})`);
      assert.deepEqual(await noSidewaysScroll(), [0, 0]);
      assert.deepEqual(
        consoleErrors.filter((e) => !/status of 409/.test(e)),
        [],
      );
    } finally {
      await context.close();
    }
  });

  it("shows what the hub server learnt about the backups, wrapped at 420 px", async () => {
    resetHub();
    hub.state.backups = [
      {
        id: "b2",
        path: "C:\\ProgramData\\VelmoHub\\backups\\antes-de-restaurar.zip",
        createdAt: "2026-12-12T18:44:05Z",
        sizeBytes: 1_572_864,
        appVersion: "0.1.0",
        preRestoreSafety: true,
        status: "SUCCESS",
        verifiedAt: "2026-12-13T04:00:00Z",
      },
    ];
    Object.assign(hub.state.backupStatus, {
      rehearsal: {
        backupCreatedAt: "2026-12-12T18:44:05Z",
        status: "ERROR",
        errorMessage: null,
        ranAt: "2026-12-13T04:00:00Z",
      },
      spaceWarnings: [
        { kind: "DEST_FOLDER", folder: "E:\\Respaldos", backupsLeft: 3 },
        { kind: "DATA_DISK", freeBytes: 1_610_612_736 },
      ],
    });
    hub.routes.set("POST /api/backup/inspect", () => ({
      body: { createdAt: "2026-12-12T18:44:05Z", appVersion: "0.1.0", madeHere: false },
    }));
    const { context, page, consoleErrors } = await openDashboard(browser, site.origin, hub, {
      width: 420,
      height: 780,
    });
    try {
      const row = page.locator(".backup-row");
      await row.getByText("Verificado").waitFor();
      await page
        .getByText(
          /La prueba de restauración del respaldo del .* falló: motivo desconocido\. Haz un respaldo nuevo y revisa el disco\./,
        )
        .waitFor();
      await page.getByText("Queda poco espacio en E:\\Respaldos: caben 3 respaldos más.").waitFor();
      await page
        .getByText("Queda poco espacio en el disco de los datos (1.5 GB libres).")
        .waitFor();
      // The date is whole, and nothing in the row runs out of it.
      const fit = await row.evaluate((el) => {
        const line = el.querySelector(".backup-row-line");
        const box = el.getBoundingClientRect();
        const parts = [...el.querySelectorAll(".badge, button, .backup-row-line")];
        return {
          dateCut: line.scrollWidth - line.clientWidth,
          outside: parts.filter((p) => p.getBoundingClientRect().right > box.right + 0.5).length,
        };
      });
      assert.deepEqual(fit, { dateCut: 0, outside: 0 });

      await row.getByRole("button", { name: "Restaurar" }).click();
      const dialog = page.getByRole("dialog", { name: "Restaurar respaldo" });
      await dialog
        .getByText(
          "Este respaldo no se hizo en este equipo. Restáuralo solo si sabes de dónde viene.",
        )
        .waitFor();
      const right = await dialog.evaluate((el) => el.getBoundingClientRect().right);
      assert.ok(right <= 420, `the dialog fits the window (${right})`);
      assert.deepEqual(consoleErrors, []);
    } finally {
      await context.close();
    }
  });

  it("under reduced motion nothing moves, and keyboard focus shows a ring", async () => {
    resetHub();
    Object.assign(hub.state.backupStatus, { progress: { phase: "Copiando", percent: null } });
    const { context, page } = await openDashboard(browser, site.origin, hub, {
      reducedMotion: "reduce",
    });
    try {
      const indicator = page.locator(".progress-indicator");
      await indicator.waitFor();
      const motion = await page.evaluate(() => {
        const longest = (list) => Math.max(0, ...list.split(",").map((t) => parseFloat(t) || 0));
        let animated = 0;
        let slowest = 0;
        for (const el of document.querySelectorAll("*")) {
          const style = getComputedStyle(el);
          if (style.animationName !== "none") animated++;
          slowest = Math.max(slowest, longest(style.transitionDuration));
        }
        return { animated, slowest };
      });
      assert.equal(motion.animated, 0, "no animation runs");
      assert.ok(motion.slowest <= 0.1, `no transition is longer than 0.1 s (${motion.slowest})`);

      await page.keyboard.press("Tab");
      const ring = await page.evaluate(() => {
        const style = getComputedStyle(document.activeElement);
        const probe = document.createElement("div");
        probe.style.color = "var(--ring)";
        document.body.append(probe);
        const ringColour = getComputedStyle(probe).color;
        probe.remove();
        return {
          tag: document.activeElement.tagName,
          outline: style.outlineStyle,
          width: style.outlineWidth,
          colour: style.outlineColor === ringColour,
        };
      });
      assert.deepEqual(ring, { tag: "BUTTON", outline: "solid", width: "2px", colour: true });
    } finally {
      await context.close();
    }
  });
});
