import { beforeEach, describe, expect, it, vi } from "vitest";

const native = vi.hoisted(() => ({ invoke: vi.fn() }));
vi.mock("./native", () => ({ invoke: native.invoke }));

type Client = typeof import("./hubClient");
let client: Client;

interface Sent {
  url: string;
  method: string;
  headers: Record<string, string>;
  body: string | undefined;
}
let sent: Sent[];
let answer: () => Response | Promise<Response>;
let port: number;

beforeEach(async () => {
  // The caches live as long as the module, as they live as long as the page.
  vi.resetModules();
  client = await import("./hubClient");
  sent = [];
  port = 4711;
  answer = () => new Response("{}", { status: 200 });
  native.invoke.mockReset();
  native.invoke.mockImplementation(async (command: string) => {
    if (command === "get_port") return port;
    if (command === "get_control_token") return "t".repeat(64);
    throw new Error(`unexpected command ${command}`);
  });
  vi.stubGlobal(
    "fetch",
    vi.fn(async (url: string, init: RequestInit = {}) => {
      sent.push({
        url,
        method: init.method ?? "GET",
        headers: { ...(init.headers as Record<string, string>) },
        body: init.body as string | undefined,
      });
      return answer();
    }),
  );
});

const commandCalls = (name: string) => native.invoke.mock.calls.filter(([c]) => c === name).length;

describe("answer rule", () => {
  it.each([
    { status: 404, body: '{"error":"No existe."}', message: "No existe.", code: undefined },
    { status: 500, body: "{}", message: "request failed (500)", code: undefined },
    { status: 503, body: "[1,2]", message: "request failed (503)", code: undefined },
    { status: 400, body: "null", message: "request failed (400)", code: undefined },
    {
      status: 409,
      body: '{"error":"No se pudo hacer la copia.","code":"BACKUP_SAFETY_FAILED"}',
      message: "No se pudo hacer la copia.",
      code: "BACKUP_SAFETY_FAILED",
    },
    { status: 302, body: '{"error":"moved"}', message: "moved", code: undefined },
  ])("status $status with $body fails with '$message'", async ({ status, body, message, code }) => {
    answer = () => new Response(body, { status });
    const failure = await client.getStatus().catch((e: unknown) => e);
    expect(failure).toBeInstanceOf(client.RequestError);
    expect((failure as Error).message).toBe(message);
    expect((failure as InstanceType<Client["RequestError"]>).code).toBe(code);
  });

  it.each([
    { status: 200, body: "" },
    { status: 200, body: "<html>ok</html>" },
    { status: 500, body: "Internal Server Error" },
  ])("a body that is not JSON fails with status $status, without a code", async (c) => {
    answer = () => new Response(c.body, { status: c.status });
    const failure = await client.getStatus().catch((e: unknown) => e);
    expect(failure).toBeInstanceOf(client.RequestError);
    expect((failure as Error).message).not.toBe("");
    expect((failure as InstanceType<Client["RequestError"]>).code).toBeUndefined();
  });

  it("a 2xx JSON body is the result, whatever its status", async () => {
    answer = () => new Response('[{"path":"C:/a.zip","sizeBytes":3}]', { status: 201 });
    await expect(client.listBackups()).resolves.toEqual([{ path: "C:/a.zip", sizeBytes: 3 }]);
  });

  it("a transport failure becomes a request error with the transport's message", async () => {
    answer = () => Promise.reject(new TypeError("Failed to fetch"));
    const failure = await client.startServices().catch((e: unknown) => e);
    expect(failure).toBeInstanceOf(client.RequestError);
    expect((failure as Error).message).toBe("Failed to fetch");
  });

  it("a failing shell command fails the call before anything is sent", async () => {
    native.invoke.mockRejectedValue("sin puerto");
    const failure = await client.getStatus().catch((e: unknown) => e);
    expect(failure).toBeInstanceOf(client.RequestError);
    expect((failure as Error).message).toBe("sin puerto");
    expect(sent).toHaveLength(0);
  });

  it("a failing get_control_token, with the port known, fails the call unsent and is asked again", async () => {
    await client.getStatus();
    expect(commandCalls("get_port")).toBe(1);
    native.invoke.mockImplementation(async (command: string) => {
      if (command === "get_control_token") throw "sin token";
      throw new Error(`unexpected command ${command}`);
    });
    const failure = await client.stopServices().catch((e: unknown) => e);
    expect(failure).toBeInstanceOf(client.RequestError);
    expect((failure as Error).message).toBe("sin token");
    expect(sent.map((r) => r.url)).toEqual(["http://127.0.0.1:4711/api/status"]);

    // The failure is not kept as a token: the next call asks the shell again.
    native.invoke.mockImplementation(async (command: string) => {
      if (command === "get_control_token") return "t".repeat(64);
      throw new Error(`unexpected command ${command}`);
    });
    await client.stopServices();
    expect(sent[1].headers["X-Hub-Control-Token"]).toBe("t".repeat(64));
    expect(commandCalls("get_control_token")).toBe(2);
  });

  it("gives up a call the hub server does not answer in time", async () => {
    vi.useFakeTimers();
    try {
      answer = () => new Promise<Response>(() => undefined);
      vi.stubGlobal(
        "fetch",
        vi.fn(
          (_url: string, init: RequestInit = {}) =>
            new Promise<Response>((_, reject) =>
              init.signal?.addEventListener("abort", () => reject(init.signal?.reason)),
            ),
        ),
      );
      const failure = client.stopServices().catch((e: unknown) => e);
      await vi.advanceTimersByTimeAsync(client.REQUEST_TIMEOUT_MS);
      expect(await failure).toBeInstanceOf(client.RequestError);
    } finally {
      vi.useRealTimers();
    }
  });

  it("the acknowledgement completes on an error answer and reads no body", async () => {
    answer = () => new Response("not json", { status: 500 });
    await expect(client.ackFirstRunCredentials()).resolves.toBeUndefined();
    expect(sent[0]).toMatchObject({
      method: "DELETE",
      url: "http://127.0.0.1:4711/api/first-run-credentials",
      headers: { "X-Hub-Control-Token": "t".repeat(64) },
    });
  });

  it("the acknowledgement fails when nothing answers", async () => {
    answer = () => Promise.reject(new TypeError("Failed to fetch"));
    await expect(client.ackFirstRunCredentials()).rejects.toBeInstanceOf(client.RequestError);
  });
});

describe("requests", () => {
  const token = { "X-Hub-Control-Token": "t".repeat(64) };
  const json = { "Content-Type": "application/json", ...token };
  it.each([
    ["getStatus", [], "GET", "/api/status", {}, undefined],
    ["startServices", [], "POST", "/api/start", token, undefined],
    ["stopServices", [], "POST", "/api/stop", token, undefined],
    ["getFirstRunCredentials", [], "GET", "/api/first-run-credentials", token, undefined],
    ["resetAdminPassword", [], "POST", "/api/admin-password/reset", token, undefined],
    ["getUpdateStatus", [], "GET", "/api/update/status", {}, undefined],
    ["downloadUpdate", [], "POST", "/api/update/download", token, undefined],
    ["getBackupStatus", [], "GET", "/api/backup/status", {}, undefined],
    ["listBackups", [], "GET", "/api/backup/list", {}, undefined],
    ["configureBackup", ["D:\\R"], "POST", "/api/backup/config", json, { destDir: "D:\\R" }],
    [
      "configureBackup",
      ["D:\\R", 7],
      "POST",
      "/api/backup/config",
      json,
      { destDir: "D:\\R", retention: 7 },
    ],
    ["backupNow", ["E:\\"], "POST", "/api/backup/now", json, { destDir: "E:\\" }],
    ["inspectBackup", ["E:\\b.zip"], "POST", "/api/backup/inspect", json, { path: "E:\\b.zip" }],
    [
      "restoreBackup",
      ["E:\\b.zip"],
      "POST",
      "/api/backup/restore",
      json,
      { path: "E:\\b.zip", skipSafetySnapshot: false },
    ],
    [
      "restoreBackup",
      ["E:\\b.zip", true],
      "POST",
      "/api/backup/restore",
      json,
      { path: "E:\\b.zip", skipSafetySnapshot: true },
    ],
  ] as const)("%s(%j) sends %s %s", async (name, args, method, path, headers, body) => {
    const operation = client[name] as (...a: unknown[]) => Promise<unknown>;
    await operation(...args);
    expect(sent).toHaveLength(1);
    expect(sent[0].method).toBe(method);
    expect(sent[0].url).toBe(`http://127.0.0.1:4711${path}`);
    expect(sent[0].headers).toEqual(headers);
    if (body === undefined) expect(sent[0].body).toBeUndefined();
    else expect(JSON.parse(sent[0].body!)).toStrictEqual(body);
  });
});

describe("caches", () => {
  it("asks get_port once, and again after a reset", async () => {
    await client.getStatus();
    await client.getStatus();
    expect(commandCalls("get_port")).toBe(1);
    client.resetPortCache();
    port = 5000;
    await client.getStatus();
    expect(commandCalls("get_port")).toBe(2);
    expect(sent.map((s) => s.url)).toEqual([
      "http://127.0.0.1:4711/api/status",
      "http://127.0.0.1:4711/api/status",
      "http://127.0.0.1:5000/api/status",
    ]);
  });

  it("asks for the control token once, across port resets", async () => {
    await client.resetAdminPassword();
    client.resetPortCache();
    await client.downloadUpdate();
    await client.resetAdminPassword();
    expect(commandCalls("get_control_token")).toBe(1);
  });

  it("does not keep a port of 0, which only means the hub server has not announced one", async () => {
    port = 0;
    await client.getStatus();
    port = 4712;
    await client.getStatus();
    expect(sent.map((s) => s.url)).toEqual([
      "http://127.0.0.1:0/api/status",
      "http://127.0.0.1:4712/api/status",
    ]);
  });

  it("does not keep a port answered for a request made before a reset", async () => {
    let answerPort!: (p: number) => void;
    native.invoke.mockImplementationOnce(() => new Promise((r) => (answerPort = r)));
    const before = client.getStatus();
    client.resetPortCache();
    answerPort(4711);
    await before;
    port = 6000;
    await client.getStatus();
    expect(sent.map((s) => s.url)).toEqual([
      "http://127.0.0.1:4711/api/status",
      "http://127.0.0.1:6000/api/status",
    ]);
  });
});
