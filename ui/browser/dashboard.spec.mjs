// The built dashboard in headless Chromium against a stand-in hub server and bridge.

import { describe, it } from "node:test";
import assert from "node:assert/strict";
import { readFile } from "node:fs/promises";
import { join } from "node:path";
import {
  distDir,
  openDashboard,
  runningStatus,
  screenshotDir,
  useHarness,
  waitUntil,
} from "./harness.mjs";

describe("dashboard in the browser", () => {
  let browser;
  let site;
  let hub;
  useHarness((harness) => ({ browser, site, hub } = harness));

  it("the document is Spanish, shows the starting text and has no inline script", async () => {
    const html = await readFile(join(distDir, "index.html"), "utf8");
    assert.match(html, /<html lang="es">/);
    assert.match(html, /<title>Velmo Hub<\/title>/);
    assert.match(html, /<main[^>]*>Iniciando Velmo Hub…<\/main>/);
    assert.doesNotMatch(html, /<script(?![^>]*\bsrc=)[^>]*>/);
    assert.doesNotMatch(html, /\sstyle=/);
  });

  it("shows the control panel, polls the hub server and acts on its buttons", async () => {
    hub.state.status = runningStatus();
    const { context, page, consoleErrors } = await openDashboard(browser, site.origin, hub);
    try {
      await page.getByRole("heading", { level: 1, name: "Velmo Hub" }).waitFor();
      await page.getByText("Panel de control local").waitFor();
      for (const title of ["PostgreSQL", "MinIO", "Servidor"]) {
        await page.getByRole("heading", { level: 2, name: title }).waitFor();
      }
      // The poll goes on by itself; a few seconds allow for a busy machine.
      const polled = hub.count("GET", "/api/status");
      await waitUntil(() => hub.count("GET", "/api/status") >= polled + 3, 10_000);

      await page.getByRole("button", { name: "Detener" }).click();
      await page.getByRole("button", { name: "Iniciar servicios" }).waitFor();
      assert.equal(hub.count("POST", "/api/stop"), 1);
      assert.equal(
        await page.getByRole("button", { name: "Abrir en navegador" }).isDisabled(),
        true,
      );

      await page.getByRole("button", { name: "Iniciar servicios" }).click();
      await page.getByRole("button", { name: "Detener" }).waitFor();
      await page.getByRole("button", { name: "Abrir en navegador" }).click();
      const opened = await page.evaluate(() =>
        window.__bridge.calls
          .filter((c) => c.cmd === "plugin:opener|open_url")
          .map((c) => c.args.url),
      );
      assert.deepEqual(opened, ["http://localhost:8080/app/"]);
      assert.deepEqual(consoleErrors, []);
    } finally {
      await context.close();
    }
  });

  it("a crash shows the failure view and Reintentar brings the panel back", async () => {
    hub.state.status = runningStatus();
    const { context, page, consoleErrors } = await openDashboard(browser, site.origin, hub);
    try {
      await page.getByRole("heading", { level: 1, name: "Velmo Hub" }).waitFor();
      await page.evaluate(() => window.__bridge.emit("agent-crashed"));
      await page.getByText("Velmo Hub no pudo iniciar.").waitFor();
      await page.screenshot({ path: join(screenshotDir, "failure-view.png") });
      await page.getByRole("button", { name: "Reintentar" }).click();
      await page.getByRole("heading", { level: 1, name: "Velmo Hub" }).waitFor();
      const restarts = await page.evaluate(
        () => window.__bridge.calls.filter((c) => c.cmd === "restart_agent").length,
      );
      assert.equal(restarts, 1);
      assert.deepEqual(consoleErrors, []);
    } finally {
      await context.close();
    }
  });

  for (const [width, columns] of [
    [767, 1],
    [768, 2],
  ]) {
    it(`at ${width} px the grid has ${columns} column(s)`, async () => {
      hub.state.status = runningStatus({
        postgres: "ERROR",
        postgresError: 'could not bind IPv4 address "127.0.0.1": Address already in use',
        minio: "STARTING",
        server: "STOPPED",
      });
      const { context, page, consoleErrors } = await openDashboard(browser, site.origin, hub, {
        width,
        height: 900,
      });
      try {
        await page.getByText("Status: 1 Online, 0 Offline.").waitFor();
        const tracks = await page
          .locator(".panel-grid")
          .evaluate((grid) => getComputedStyle(grid).gridTemplateColumns.split(" ").length);
        assert.equal(tracks, columns);
        await page.screenshot({
          path: join(screenshotDir, `dashboard-${width}.png`),
          fullPage: true,
        });
        assert.deepEqual(consoleErrors, []);
      } finally {
        await context.close();
      }
    });
  }

  it("a long error stops growing at 8rem and scrolls", async () => {
    hub.state.status = runningStatus({
      postgres: "ERROR",
      postgresError: Array.from({ length: 40 }, (_, i) => `FATAL: línea ${i}`).join(" "),
    });
    const { context, page } = await openDashboard(browser, site.origin, hub, { width: 768 });
    try {
      await page.locator(".log-line").first().waitFor();
      const box = await page.locator(".log-box").evaluate((el) => ({
        height: el.getBoundingClientRect().height,
        scrolls: el.scrollHeight > el.clientHeight,
        overflow: getComputedStyle(el).overflowY,
        rem: parseFloat(getComputedStyle(document.documentElement).fontSize),
      }));
      assert.equal(box.height, 8 * box.rem);
      assert.equal(box.scrolls, true);
      assert.equal(box.overflow, "auto");
    } finally {
      await context.close();
    }
  });

  it("looks the same with the system's dark setting", async () => {
    hub.state.status = runningStatus();
    const colours = [];
    for (const colorScheme of ["light", "dark"]) {
      const { context, page } = await openDashboard(browser, site.origin, hub);
      try {
        await page.emulateMedia({ colorScheme });
        await page.getByRole("heading", { level: 1, name: "Velmo Hub" }).waitFor();
        colours.push(
          await page.evaluate(() => {
            const look = (el) => {
              const s = getComputedStyle(el);
              return [s.backgroundColor, s.color, s.colorScheme];
            };
            return [look(document.body), look(document.querySelector(".btn"))];
          }),
        );
      } finally {
        await context.close();
      }
    }
    assert.deepEqual(colours[1], colours[0]);
  });
});
