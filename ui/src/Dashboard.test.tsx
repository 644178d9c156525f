import {
  act,
  fireEvent,
  getDefaultNormalizer,
  render,
  renderHook,
  screen,
} from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { Dashboard } from "./Dashboard";
import { stopAndWait, useControlPanel } from "./controlPanel";
import {
  REQUEST_TIMEOUT_MS,
  resetPortCache,
  type ServicePhase,
  type StatusRecord,
} from "./hubClient";
import { createFakeHub, runningStatus, type FakeHub } from "./testing/fakeHub";
import { exit, openUrl, shell } from "./testing/fakeShell";
import { advance } from "./testing/time";
import { deferred } from "./testing/deferred";

vi.mock("./native", () => import("./testing/fakeShell"));

let hub: FakeHub;

beforeEach(() => {
  vi.useFakeTimers();
  shell.reset();
  resetPortCache();
  hub = createFakeHub();
  vi.stubGlobal("fetch", hub.fetch);
});

afterEach(() => {
  vi.useRealTimers();
  vi.unstubAllGlobals();
});

const exact = { normalizer: getDefaultNormalizer({ collapseWhitespace: false, trim: false }) };
const button = (name: string) => screen.getByRole("button", { name });
const queryButton = (name: string) => screen.queryByRole("button", { name });
const panelShown = () => screen.queryByRole("heading", { level: 1, name: "Velmo Hub" }) !== null;
const startingShown = () => screen.queryByText("Iniciando Velmo Hub…") !== null;
const failureShown = () => screen.queryByText("Velmo Hub no pudo iniciar.") !== null;

async function renderReady(status: StatusRecord = runningStatus()) {
  hub.status = status;
  shell.port = 4711;
  render(<Dashboard />);
  await advance(0);
  expect(panelShown()).toBe(true);
}

describe("start-up gate", () => {
  it("gives up after 5000 ms without a port and stays on the failure view", async () => {
    render(<Dashboard />);
    expect(startingShown()).toBe(true);
    await advance(4999);
    expect(startingShown()).toBe(true);
    await advance(1);
    expect(failureShown()).toBe(true);
    expect(button("Reintentar")).toBeEnabled();
    // One probe at once and one on each 200 ms beat before the timer fired.
    expect(shell.calls("get_port")).toBe(25);

    shell.port = 4711;
    await advance(3000);
    expect(failureShown()).toBe(true);
    expect(shell.calls("get_port")).toBe(25);
  });

  it("shows the control panel once a port above 0 is answered, and stops probing", async () => {
    render(<Dashboard />);
    await advance(1000);
    shell.port = 4711;
    await advance(200);
    expect(panelShown()).toBe(true);
    const probes = shell.calls("get_port");
    await advance(10_000);
    expect(panelShown()).toBe(true);
    expect(shell.calls("get_port")).toBe(probes);
  });

  it("probes on every beat without waiting for an unanswered probe", async () => {
    shell.port = () => new Promise<number>(() => undefined);
    render(<Dashboard />);
    await advance(600);
    expect(shell.calls("get_port")).toBe(4);
  });

  it("counts a failed get_port as no port", async () => {
    shell.port = () => Promise.reject("bridge down");
    render(<Dashboard />);
    await advance(5000);
    expect(failureShown()).toBe(true);
  });

  it.each([
    { state: "starting", before: 100, afterPort: "panel" },
    { state: "ready", before: 0, afterPort: "failure" },
    { state: "timeout", before: 5000, afterPort: "failure" },
  ] as const)(
    "a crash report in $state shows the failure view; a later port gives the $afterPort",
    async ({ state, before, afterPort }) => {
      if (state === "ready") shell.port = 4711;
      render(<Dashboard />);
      await advance(before);
      expect(shell.listenerCount("agent-crashed")).toBe(1);
      act(() => shell.emit("agent-crashed"));
      expect(failureShown()).toBe(true);
      const statusCalls = hub.count("GET", "/api/status");

      shell.port = 4711;
      await advance(1000);
      expect(afterPort === "panel" ? panelShown() : failureShown()).toBe(true);
      if (state === "ready") expect(hub.count("GET", "/api/status")).toBe(statusCalls);
    },
  );

  it("ends its subscription when the page goes away", async () => {
    const { unmount } = render(<Dashboard />);
    await advance(0);
    expect(shell.listenerCount("agent-crashed")).toBe(1);
    unmount();
    expect(shell.listenerCount("agent-crashed")).toBe(0);
  });
});

describe("header buttons", () => {
  it("without a status record: stop, open disabled; restart and exit enabled; no grid", async () => {
    hub.routes.set("GET /api/status", () => new Promise(() => undefined));
    await renderReady();
    expect(button("Detener")).toBeDisabled();
    expect(button("Abrir en navegador")).toBeDisabled();
    expect(button("Restablecer contraseña")).toBeDisabled();
    expect(button("Reiniciar")).toBeEnabled();
    expect(button("Salir")).toBeEnabled();
    expect(queryButton("Iniciar servicios")).toBeNull();
    expect(screen.queryByRole("heading", { name: "PostgreSQL" })).toBeNull();
  });

  const P = (postgres: ServicePhase, minio: ServicePhase, server: ServicePhase) => ({
    postgres,
    minio,
    server,
  });
  it.each([
    { phases: P("RUNNING", "RUNNING", "RUNNING"), shown: "Detener", off: false, openOff: false },
    {
      phases: P("STOPPED", "RUNNING", "STOPPED"),
      shown: "Iniciar servicios",
      off: false,
      openOff: true,
    },
    {
      phases: P("STOPPED", "STOPPED", "STOPPED"),
      shown: "Iniciar servicios",
      off: false,
      openOff: true,
    },
    { phases: P("RUNNING", "RUNNING", "STARTING"), shown: "Detener", off: true, openOff: true },
    { phases: P("STOPPED", "STOPPED", "RUNNING"), shown: "Detener", off: false, openOff: false },
    { phases: P("RUNNING", "STOPPED", "STOPPED"), shown: "Detener", off: true, openOff: true },
    { phases: P("STOPPED", "STOPPED", "ERROR"), shown: "Detener", off: true, openOff: true },
  ])(
    "$phases.postgres/$phases.minio/$phases.server shows $shown",
    async ({ phases, shown, off, openOff }) => {
      await renderReady(runningStatus(phases));
      const other = shown === "Detener" ? "Iniciar servicios" : "Detener";
      expect(queryButton(other)).toBeNull();
      expect(button(shown).hasAttribute("disabled")).toBe(off);
      expect(button("Abrir en navegador").hasAttribute("disabled")).toBe(openOff);
      // The reset follows the server's phase like opening does (and the busy flag too).
      expect(button("Restablecer contraseña").hasAttribute("disabled")).toBe(openOff);
      expect(button("Reiniciar")).toBeEnabled();
      expect(button("Salir")).toBeEnabled();
    },
  );

  it("start of services is busy until answered and shows the answer at once", async () => {
    await renderReady(runningStatus(P("STOPPED", "STOPPED", "STOPPED")));
    const start = deferred<unknown>();
    hub.routes.set("POST /api/start", () => start.promise);
    fireEvent.click(button("Iniciar servicios"));
    await advance(0);
    expect(button("Iniciar servicios")).toBeDisabled();
    expect(button("Reiniciar")).toBeDisabled();
    expect(button("Salir")).toBeEnabled();

    // The answer, not the next poll, brings the new phases.
    hub.routes.set("GET /api/status", () => new Promise(() => undefined));
    start.resolve(runningStatus());
    await advance(0);
    expect(button("Detener")).toBeEnabled();
    expect(button("Reiniciar")).toBeEnabled();
  });

  it("a stop under way disables what busy guards; a failed one shows nothing", async () => {
    await renderReady();
    const stop = deferred<Response>();
    hub.routes.set("POST /api/stop", () => stop.promise);
    fireEvent.click(button("Detener"));
    await advance(0);
    expect(button("Detener")).toBeDisabled();
    expect(button("Restablecer contraseña")).toBeDisabled();
    expect(button("Reiniciar")).toBeDisabled();
    expect(button("Abrir en navegador")).toBeEnabled();
    expect(button("Salir")).toBeEnabled();

    stop.resolve(new Response('{"error":"no"}', { status: 500 }));
    await advance(0);
    expect(hub.count("POST", "/api/stop")).toBe(1);
    expect(button("Detener")).toBeEnabled();
    expect(screen.queryByText("no")).toBeNull();
  });

  it("opens the web application with the held port and exits with code 0", async () => {
    await renderReady(runningStatus({ serverPort: 9090 }));
    fireEvent.click(button("Abrir en navegador"));
    expect(openUrl).toHaveBeenCalledWith("http://localhost:9090/app/");
    fireEvent.click(button("Salir"));
    expect(exit).toHaveBeenCalledWith(0);
  });
});

describe("status poll", () => {
  it("polls every 400 ms and keeps the last record when a poll fails", async () => {
    await renderReady(runningStatus({ server: "STARTING" }));
    expect(hub.count("GET", "/api/status")).toBe(1);
    await advance(1200);
    expect(hub.count("GET", "/api/status")).toBe(4);
    hub.down = true;
    await advance(800);
    expect(screen.getAllByText("Iniciando…")).toHaveLength(1);
    expect(button("Detener")).toBeDisabled();
  });

  it("asks for first-run credentials until a password is held", async () => {
    await renderReady();
    await advance(800);
    expect(hub.count("GET", "/api/first-run-credentials")).toBe(3);
    hub.credentials = { email: "admin@local", password: "s3creta" };
    await advance(400);
    expect(hub.count("GET", "/api/first-run-credentials")).toBe(4);
    await advance(2000);
    expect(hub.count("GET", "/api/first-run-credentials")).toBe(4);
  });

  it("sends one acknowledgement and asks again on the next poll", async () => {
    hub.credentials = { email: "admin@local", password: "s3creta" };
    shell.port = 4711;
    const { result } = renderHook(() => useControlPanel());
    await advance(0);
    expect(result.current.credentials).toEqual({ email: "admin@local", password: "s3creta" });

    await act(async () => {
      void result.current.acknowledgeCredentials();
      void result.current.acknowledgeCredentials();
    });
    await advance(0);
    expect(hub.count("DELETE", "/api/first-run-credentials")).toBe(1);
    expect(result.current.credentials).toBeNull();
    const asked = hub.count("GET", "/api/first-run-credentials");
    await advance(400);
    expect(hub.count("GET", "/api/first-run-credentials")).toBe(asked + 1);
    expect(result.current.credentials).toBeNull();
  });

  it("keeps the credentials when the acknowledgement cannot be sent", async () => {
    hub.credentials = { email: "admin@local", password: "s3creta" };
    shell.port = 4711;
    const { result } = renderHook(() => useControlPanel());
    await advance(0);
    hub.down = true;
    await act(() => result.current.acknowledgeCredentials());
    expect(result.current.credentials?.password).toBe("s3creta");
  });

  it("shows the first-run password until it is acknowledged, then asks again", async () => {
    hub.credentials = { email: "admin@local", password: "s3creta" };
    await renderReady();
    const dialog = screen.getByRole("dialog", { name: "Contraseña del administrador local" });
    expect(dialog).toHaveTextContent("s3creta");
    fireEvent.click(button("Continuar"));
    fireEvent.click(button("Sí, ya la guardé"));
    await advance(0);
    expect(hub.count("DELETE", "/api/first-run-credentials")).toBe(1);
    expect(screen.queryByRole("dialog")).toBeNull();
    const asked = hub.count("GET", "/api/first-run-credentials");
    await advance(400);
    expect(hub.count("GET", "/api/first-run-credentials")).toBe(asked + 1);
    expect(screen.queryByRole("dialog")).toBeNull();
  });

  it("holds credentials without an email, and asks no more", async () => {
    hub.credentials = { email: "", password: "s3creta" } as never;
    shell.port = 4711;
    const { result } = renderHook(() => useControlPanel());
    await advance(0);
    await advance(1200);
    expect(result.current.credentials?.password).toBe("s3creta");
    expect(hub.count("GET", "/api/first-run-credentials")).toBe(1);
  });

  it("shows no dialog for a password without an email", async () => {
    hub.credentials = { email: "", password: "s3creta" } as never;
    await renderReady();
    await advance(400);
    expect(screen.queryByRole("dialog")).toBeNull();
  });
});

describe("stop and wait", () => {
  const stoppingUntil = (ms: number) => {
    const start = Date.now();
    hub.routes.set("GET /api/status", () =>
      runningStatus({ postgres: Date.now() - start < ms ? "STOPPING" : "STOPPED" }),
    );
  };
  async function timed(run: () => Promise<void>) {
    let done = -1;
    const start = Date.now();
    void run().then(() => (done = Date.now() - start));
    for (let t = 0; t < 20_000 && done < 0; t += 10) await vi.advanceTimersByTimeAsync(10);
    return done;
  }

  it("gives up about 5 s after the stop when the hub server keeps stopping", async () => {
    stoppingUntil(10_000);
    const took = await timed(stopAndWait);
    expect(took).toBeGreaterThanOrEqual(5000);
    expect(took).toBeLessThanOrEqual(5300);
    expect(hub.count("GET", "/api/status")).toBe(17);
  });

  it("returns about 5 s after its start when the stop never answers", async () => {
    hub.routes.set("POST /api/stop", () => new Promise(() => undefined));
    const took = await timed(stopAndWait);
    expect(took).toBeGreaterThanOrEqual(5000);
    expect(took).toBeLessThanOrEqual(5010);
    expect(hub.count("GET", "/api/status")).toBe(0);
  });

  it("returns about 5 s after its start when a status call never answers", async () => {
    stoppingUntil(10_000);
    let calls = 0;
    hub.routes.set("GET /api/status", () =>
      ++calls < 3 ? runningStatus({ postgres: "STOPPING" }) : new Promise(() => undefined),
    );
    const took = await timed(stopAndWait);
    expect(took).toBeGreaterThanOrEqual(5000);
    expect(took).toBeLessThanOrEqual(5010);
    expect(calls).toBe(3);
  });

  it.each([
    { what: "stopping ends at 900 ms", setUp: () => stoppingUntil(900), least: 900, most: 1200 },
    {
      what: "only the object store still stopping",
      setUp: () => hub.routes.set("GET /api/status", () => runningStatus({ minio: "STOPPING" })),
      least: 0,
      most: 0,
    },
    {
      what: "status call failing",
      setUp: () => hub.routes.set("GET /api/status", () => new Response("{}", { status: 503 })),
      least: 0,
      most: 0,
    },
    {
      what: "stop call failing",
      setUp: () => {
        hub.routes.set("POST /api/stop", () => new Response("oops", { status: 500 }));
        stoppingUntil(10_000);
      },
      least: 0,
      most: 0,
    },
  ])("$what: returns within [$least, $most] ms without failing", async ({ setUp, least, most }) => {
    setUp();
    const took = await timed(stopAndWait);
    expect(took).toBeGreaterThanOrEqual(least);
    expect(took).toBeLessThanOrEqual(most);
  });
});

describe("restart", () => {
  it("stops and waits, shows the starting view, restarts and waits for the new port", async () => {
    await renderReady();
    const stopped = Date.now() + 900;
    hub.routes.set("POST /api/stop", () => runningStatus({ postgres: "STOPPING" }));
    hub.routes.set("GET /api/status", () =>
      runningStatus({ postgres: Date.now() < stopped ? "STOPPING" : "STOPPED" }),
    );
    const restarted = deferred<unknown>();
    shell.onRestartAgent = () => {
      shell.port = 5001;
      return restarted.promise;
    };

    fireEvent.click(button("Reiniciar"));
    await advance(0);
    expect(hub.count("POST", "/api/stop")).toBe(1);
    expect(button("Reiniciar")).toBeDisabled();
    expect(button("Detener")).toBeDisabled();
    expect(button("Salir")).toBeEnabled();
    expect(shell.calls("restart_agent")).toBe(0);

    await advance(1200);
    expect(shell.calls("restart_agent")).toBe(1);
    expect(startingShown()).toBe(true);
    expect(queryButton("Reiniciar")).toBeNull();

    // The old gate is done: nothing shows the panel until the new one has a port.
    await advance(1000);
    expect(startingShown()).toBe(true);

    hub.routes.delete("GET /api/status");
    restarted.resolve(null);
    await advance(0);
    expect(panelShown()).toBe(true);
    expect(button("Reiniciar")).toBeEnabled();
    const afterRestart = hub.requests.filter((r) => r.port === 5001);
    expect(afterRestart.length).toBeGreaterThan(0);
    await advance(400);
    expect(hub.requests.at(-1)?.port).toBe(5001);
    expect(shell.listenerCount("agent-crashed")).toBe(1);
  });

  it("starts the cards afresh after a restart", async () => {
    await renderReady(runningStatus({ postgres: "STARTING" }));
    await advance(1050);
    expect(screen.getAllByText(/^LOG: {2}/, exact)).toHaveLength(3);
    fireEvent.click(button("Reiniciar"));
    await advance(0);
    hub.status = runningStatus();
    await advance(400);
    expect(screen.queryAllByText(/^LOG: {2}/, exact)).toHaveLength(0);
    expect(button("Mostrar registro de PostgreSQL")).toBeInTheDocument();
  });

  it("Reintentar returns to the starting view and runs a new gate", async () => {
    render(<Dashboard />);
    await advance(5000);
    expect(failureShown()).toBe(true);
    const restarted = deferred<unknown>();
    shell.onRestartAgent = () => restarted.promise;
    fireEvent.click(button("Reintentar"));
    await advance(0);
    expect(startingShown()).toBe(true);
    expect(shell.calls("restart_agent")).toBe(1);
    shell.port = 4800;
    restarted.resolve(null);
    await advance(200);
    expect(panelShown()).toBe(true);
    expect(hub.requests.at(-1)?.port).toBe(4800);
  });

  it("a restart_agent failure still leads to a new gate and its failure view", async () => {
    await renderReady();
    shell.onRestartAgent = () => {
      shell.port = 0;
      return Promise.reject("no se pudo");
    };
    fireEvent.click(button("Reiniciar"));
    await advance(0);
    expect(startingShown()).toBe(true);
    await advance(5000);
    expect(failureShown()).toBe(true);
  });
});

describe("status answers in order", () => {
  const stopped = runningStatus({ postgres: "STOPPED", minio: "STOPPED", server: "STOPPED" });

  it("drops a poll answer sent before a start's answer", async () => {
    await renderReady(stopped);
    const older = deferred<unknown>();
    hub.routes.set("GET /api/status", () => older.promise);
    await advance(400);
    // The start answers with the services running; the poll sent before that answer still
    // reports them stopped.
    fireEvent.click(button("Iniciar servicios"));
    await advance(0);
    expect(button("Detener")).toBeEnabled();

    older.resolve(stopped);
    await advance(0);
    expect(queryButton("Iniciar servicios")).toBeNull();
    expect(button("Detener")).toBeEnabled();
  });
});

describe("a slow or wedged hub server", () => {
  const later = (ms: number, answer: () => unknown) => () =>
    new Promise((resolve) => setTimeout(() => resolve(answer()), ms));

  it("keeps one status poll outstanding and skips the beats meanwhile", async () => {
    hub.routes.set(
      "GET /api/status",
      later(20_000, () => hub.status),
    );
    shell.port = 4711;
    render(<Dashboard />);
    await advance(10_000);
    expect(hub.count("GET", "/api/status")).toBe(1);
    await advance(10_000);
    // The answer came; the next beat asks again, and only once.
    await advance(400);
    expect(hub.count("GET", "/api/status")).toBe(2);
    expect(button("Detener")).toBeEnabled();
  });

  it("keeps one first-run credentials read outstanding", async () => {
    hub.routes.set(
      "GET /api/first-run-credentials",
      later(20_000, () => ({ email: "admin@local" })),
    );
    await renderReady();
    await advance(10_000);
    expect(hub.count("GET", "/api/first-run-credentials")).toBe(1);
    expect(hub.count("GET", "/api/status")).toBe(1);
  });

  it.each([
    { what: "null", body: "null" },
    { what: "a number", body: "42" },
    { what: "a text", body: '"RUNNING"' },
    { what: "an array", body: "[]" },
    { what: "an object without phases", body: '{"serverPort":8080}' },
  ])("takes $what for a status as a failed poll: the grid stays", async ({ body }) => {
    await renderReady();
    expect(screen.getByRole("heading", { name: "PostgreSQL" })).toBeInTheDocument();
    hub.routes.set("GET /api/status", () => new Response(body, { status: 200 }));
    await advance(1200);
    expect(screen.getByRole("heading", { name: "PostgreSQL" })).toBeInTheDocument();
    expect(button("Detener")).toBeEnabled();
  });

  it("a stop that never answers releases the busy flag after its time limit", async () => {
    await renderReady();
    hub.routes.set("POST /api/stop", () => new Promise(() => undefined));
    fireEvent.click(button("Detener"));
    await advance(0);
    expect(button("Reiniciar")).toBeDisabled();
    await advance(REQUEST_TIMEOUT_MS);
    expect(button("Reiniciar")).toBeEnabled();
    expect(button("Detener")).toBeEnabled();
  });

  it("Reiniciar goes on to restart when the stop never answers", async () => {
    await renderReady();
    hub.routes.set("POST /api/stop", () => new Promise(() => undefined));
    fireEvent.click(button("Reiniciar"));
    await advance(4900);
    expect(shell.calls("restart_agent")).toBe(0);
    await advance(200);
    expect(shell.calls("restart_agent")).toBe(1);
    expect(startingShown() || panelShown()).toBe(true);
    await advance(0);
    expect(panelShown()).toBe(true);
    expect(button("Reiniciar")).toBeEnabled();
  });
});

describe("failure view", () => {
  it("is announced as an alert", async () => {
    render(<Dashboard />);
    await advance(5000);
    expect(screen.getByRole("alert")).toHaveTextContent("Velmo Hub no pudo iniciar.");
  });
});
