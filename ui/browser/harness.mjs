// Browser test harness: the built page (ui/dist) served the way the shell serves it, a stand-in
// hub server on 127.0.0.1, and a stand-in native bridge injected before the page's scripts.
// Every ui/browser/*.spec.mjs runs under node's test runner (`npm run test:browser`).

import { createServer } from "node:http";
import { existsSync } from "node:fs";
import { mkdir, readFile } from "node:fs/promises";
import { extname, join, normalize, dirname } from "node:path";
import { fileURLToPath } from "node:url";
import { createRequire } from "node:module";
import { after, before } from "node:test";
import { chromium } from "playwright-core";

const here = dirname(fileURLToPath(import.meta.url));
export const distDir = join(here, "..", "dist");
export const screenshotDir = join(here, "..", "screenshots");

const CHROMIUM = process.env.CHROMIUM ?? "/usr/bin/chromium";

/** Debian's Chromium, headless, with nothing that reaches the network on its own. */
export function launchBrowser() {
  return chromium.launch({
    executablePath: CHROMIUM,
    headless: true,
    chromiumSandbox: false,
    args: [
      "--headless",
      "--no-sandbox",
      "--disable-gpu",
      "--disable-background-networking",
      "--disable-component-update",
      "--disable-sync",
      "--no-first-run",
    ],
  });
}

function listen(server) {
  return new Promise((resolve, reject) => {
    server.once("error", reject);
    server.listen(0, "127.0.0.1", () => resolve(server.address().port));
  });
}

const MIME = {
  ".html": "text/html; charset=utf-8",
  ".js": "text/javascript; charset=utf-8",
  ".css": "text/css; charset=utf-8",
  ".svg": "image/svg+xml",
  ".ico": "image/x-icon",
};

// The shell's policy for its page; nothing in the page needs the inline script hashes or style
// nonce that the shell adds, so the strict base form shows any inline script or style attribute.
export const PAGE_CSP = "default-src 'self'; connect-src 'self' http://127.0.0.1:*";

/** Serves ui/dist with the page's content-security policy; answers its origin and a close(). */
export async function servePage() {
  const server = createServer(async (req, res) => {
    const path = new URL(req.url, "http://x").pathname;
    // The browser asks for a tab icon on its own; the shell's window has none to show.
    if (path === "/favicon.ico") return res.writeHead(204).end();
    const file = normalize(join(distDir, path === "/" ? "index.html" : path));
    if (!file.startsWith(distDir)) return res.writeHead(404).end();
    try {
      const body = await readFile(file);
      res.writeHead(200, {
        "Content-Type": MIME[extname(file)] ?? "application/octet-stream",
        "Content-Security-Policy": PAGE_CSP,
      });
      res.end(body);
    } catch {
      res.writeHead(404).end();
    }
  });
  const port = await listen(server);
  return { origin: `http://127.0.0.1:${port}`, close: () => new Promise((r) => server.close(r)) };
}

export function runningStatus(overrides = {}) {
  return {
    postgres: "RUNNING",
    minio: "RUNNING",
    server: "RUNNING",
    postgresError: null,
    minioError: null,
    serverError: null,
    serverPort: 8080,
    appVersion: "0.1.0",
    latestVersion: "0.1.0",
    ...overrides,
  };
}

/** What the stand-in hub server reports before a test changes it: all running, nothing pending. */
function initialHubState() {
  return {
    status: runningStatus(),
    credentials: { email: "admin@restaurante.local", password: null },
    update: {
      available: false,
      version: "0.1.0",
      phase: "IDLE",
      installerPath: null,
      error: null,
      receivedBytes: 0,
      totalBytes: 0,
    },
    backupStatus: {
      destDir: "C:\\ProgramData\\VelmoHub\\backups",
      defaultDestDir: "C:\\ProgramData\\VelmoHub\\backups",
      nextScheduledRun: "2026-12-14T03:00:00Z",
      lastRun: { status: "SUCCESS", errorMessage: null },
      progress: null,
      rehearsal: null,
      spaceWarnings: [],
    },
    backups: [],
  };
}

/**
 * A stand-in hub server: answers the records from `hub.state`, records every request in
 * `hub.requests`, admits only `allowOrigin`, and lets a test replace a route through
 * `hub.routes.set("METHOD /path", (req, body) => ({ status, body }))`.
 */
export async function startStandInHub({ allowOrigin, token = "ab".repeat(32) } = {}) {
  const hub = {
    token,
    requests: [],
    routes: new Map(),
    state: initialHubState(),
    /** Back to the state and routes the stand-in starts with, between tests of one file. */
    reset() {
      hub.routes.clear();
      hub.state = initialHubState();
    },
  };

  const defaults = {
    "GET /api/status": () => ({ body: hub.state.status }),
    "POST /api/start": () => {
      Object.assign(hub.state.status, { postgres: "RUNNING", minio: "RUNNING", server: "RUNNING" });
      return { body: hub.state.status };
    },
    "POST /api/stop": () => {
      Object.assign(hub.state.status, { postgres: "STOPPED", minio: "STOPPED", server: "STOPPED" });
      return { body: hub.state.status };
    },
    "GET /api/first-run-credentials": () => ({ body: hub.state.credentials }),
    "DELETE /api/first-run-credentials": () => {
      hub.state.credentials = { email: hub.state.credentials.email, password: null };
      return { status: 204 };
    },
    "POST /api/admin-password/reset": (req) =>
      req.headers["x-hub-control-token"] === hub.token
        ? { body: { email: hub.state.credentials.email, password: "Nueva-Temporal-42" } }
        : { status: 401, body: { error: "No autorizado." } },
    "GET /api/update/status": () => ({ body: hub.state.update }),
    "GET /api/backup/status": () => ({ body: hub.state.backupStatus }),
    "GET /api/backup/list": () => ({ body: hub.state.backups }),
  };

  const server = createServer((req, res) => {
    const chunks = [];
    req.on("data", (c) => chunks.push(c));
    req.on("end", async () => {
      const path = new URL(req.url, "http://x").pathname;
      const origin = req.headers.origin;
      const cors = {};
      if (origin === allowOrigin) {
        cors["Access-Control-Allow-Origin"] = origin;
        cors["Vary"] = "Origin";
      }
      if (req.method === "OPTIONS") {
        res.writeHead(204, {
          ...cors,
          "Access-Control-Allow-Methods": "GET, POST, DELETE",
          "Access-Control-Allow-Headers": "Content-Type, X-Hub-Control-Token",
        });
        return res.end();
      }
      const text = Buffer.concat(chunks).toString("utf8");
      const body = text ? JSON.parse(text) : undefined;
      hub.requests.push({ method: req.method, path, headers: req.headers, body });
      if (origin !== allowOrigin) {
        res.writeHead(403, { "Content-Type": "application/json" });
        return res.end(JSON.stringify({ error: "origin not allowed" }));
      }
      const key = `${req.method} ${path}`;
      const route = hub.routes.get(key) ?? defaults[key];
      const answer = route ? await route(req, body) : { status: 404, body: { error: "not found" } };
      const status = answer.status ?? 200;
      const headers = { ...cors, "Cache-Control": "no-store" };
      if (answer.body !== undefined) headers["Content-Type"] = "application/json";
      res.writeHead(status, headers);
      res.end(answer.body === undefined ? undefined : JSON.stringify(answer.body));
    });
  });
  hub.port = await listen(server);
  hub.close = () =>
    new Promise((r) => {
      server.closeAllConnections?.();
      server.close(r);
    });
  hub.count = (method, path) =>
    hub.requests.filter((r) => r.method === method && r.path === path).length;
  return hub;
}

/**
 * The stand-in native bridge, in the wire form of ui/src/native.ts: a bridge secret and a
 * "velmo" script message handler that answers with a promise. Runs in the page before its
 * scripts; `window.__bridge` lets a test change the port, emit events and read the calls.
 */
function installStandInBridge({ port, token, secret, pickedFolder, pickedFile }) {
  const calls = [];
  // Event name to the identities of its subscriptions, as the shell keeps them.
  const subscribed = new Map();
  const bridge = {
    port,
    token,
    pickedFolder,
    pickedFile,
    calls,
    restartPort: port,
    emit(event, payload = null) {
      if (subscribed.get(event)?.size) window.__velmoDispatch?.(event, payload);
    },
  };
  window.__bridge = bridge;
  window.__velmoBridgeSecret = secret;
  window.webkit = {
    messageHandlers: {
      velmo: {
        async postMessage(message) {
          calls.push(message);
          if (message.secret !== secret) throw new Error("bad bridge secret");
          const { cmd, args } = message;
          switch (cmd) {
            case "get_port":
              return bridge.port;
            case "get_control_token":
              return bridge.token;
            case "restart_agent":
              bridge.port = bridge.restartPort;
              return null;
            case "plugin:event|listen":
              if (!(Number.isInteger(args.id) && args.id > 0)) throw new Error("bad id");
              if (!subscribed.has(args.event)) subscribed.set(args.event, new Set());
              subscribed.get(args.event).add(args.id);
              return null;
            case "plugin:event|unlisten":
              subscribed.get(args.event)?.delete(args.id);
              return null;
            case "plugin:dialog|open":
              return args.directory ? bridge.pickedFolder : bridge.pickedFile;
            case "plugin:opener|open_url":
            case "plugin:process|exit":
              return null;
            default:
              throw new Error(`unknown command ${cmd}`);
          }
        },
      },
    },
  };
}

/**
 * Opens the built page in a new browser context of the given width, with the stand-in bridge
 * pointing at the stand-in hub (or answering `port`, 0 for a hub server that never announces one).
 * Collects console errors (content-security violations among them).
 */
export async function openDashboard(
  browser,
  pageOrigin,
  hub,
  { width = 900, height = 780, port = hub.port, reducedMotion = "no-preference" } = {},
) {
  const context = await browser.newContext({ viewport: { width, height }, reducedMotion });
  await context.addInitScript(installStandInBridge, {
    port,
    token: hub.token,
    secret: "test-bridge-secret",
    pickedFolder: null,
    pickedFile: null,
  });
  const page = await context.newPage();
  const consoleErrors = [];
  page.on("console", (m) => m.type() === "error" && consoleErrors.push(m.text()));
  page.on("pageerror", (e) => consoleErrors.push(String(e)));
  await page.goto(`${pageOrigin}/index.html`);
  return { context, page, consoleErrors };
}

/**
 * Everything a browser test file needs: the built page served with the shell's policy, a stand-in hub
 * that admits the page's origin, and a headless browser. `close()` ends all three.
 */
export async function startHarness() {
  if (!existsSync(join(distDir, "index.html")))
    throw new Error("build the page first: npm run build");
  const site = await servePage();
  const hub = await startStandInHub({ allowOrigin: site.origin });
  const browser = await launchBrowser();
  await mkdir(screenshotDir, { recursive: true });
  return {
    site,
    hub,
    browser,
    async close() {
      await browser.close();
      await hub.close();
      await site.close();
    },
  };
}

/**
 * Starts the harness before a test file's tests and ends it after them; `take` receives it once
 * it is up, so that the file can keep the browser, the page's server and the stand-in hub in
 * variables of its own.
 */
export function useHarness(take) {
  let harness;
  before(async () => {
    harness = await startHarness();
    take(harness);
  });
  after(async () => {
    await harness?.close();
  });
}

/** Waits, without a fixed delay, until `condition()` holds on this side of the page. */
export async function waitUntil(condition, timeoutMs = 10_000) {
  const end = Date.now() + timeoutMs;
  while (!condition()) {
    if (Date.now() > end) throw new Error("condition not met in time");
    await new Promise((r) => setTimeout(r, 20));
  }
}

const axeSource = await readFile(
  createRequire(import.meta.url).resolve("axe-core/axe.min.js"),
  "utf8",
);

/**
 * The accessibility checker's serious and critical findings on the page as it is now, each with
 * its rule, its help text and the first few elements it names. The checker is evaluated through
 * the browser's debugging channel, which the page's content-security policy does not govern.
 */
export async function seriousAccessibilityFindings(page) {
  if (!(await page.evaluate(() => typeof window.axe === "object"))) await page.evaluate(axeSource);
  return page.evaluate(async () => {
    const result = await window.axe.run(document, { resultTypes: ["violations"] });
    return result.violations
      .filter((v) => v.impact === "serious" || v.impact === "critical")
      .map((v) => ({
        rule: v.id,
        help: v.help,
        nodes: v.nodes.slice(0, 4).map((n) => `${n.target.join(" ")}: ${n.failureSummary}`),
      }));
  });
}
