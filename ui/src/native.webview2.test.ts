import { beforeEach, describe, expect, it, vi } from "vitest";

// The page on Windows: requests go out as web messages with ids, replies come back matched by
// id in any order, and events arrive on the same channel.
type Listener = (e: { data: unknown }) => void;
let posted: Array<{ secret: string; id: number; cmd: string; args: unknown }>;
let deliver: Listener;
type Native = typeof import("./native");
let native: Native;

beforeEach(async () => {
  vi.resetModules();
  posted = [];
  const w = window as unknown as Record<string, unknown>;
  w.__velmoBridgeSecret = "s3cret";
  w.chrome = {
    webview: {
      postMessage: (m: (typeof posted)[number]) => posted.push(m),
      addEventListener: (_: string, listener: Listener) => (deliver = listener),
    },
  };
  native = await import("./native");
});

describe("WebView2 transport", () => {
  it("matches replies to requests by id and carries the secret", async () => {
    const port = native.invoke<number>("get_port");
    const token = native.invoke<string>("get_control_token");
    expect(posted.map((m) => [m.secret, m.cmd])).toEqual([
      ["s3cret", "get_port"],
      ["s3cret", "get_control_token"],
    ]);
    expect(posted[0].id).not.toEqual(posted[1].id);
    deliver({ data: { id: posted[1].id, ok: true, value: "abc" } });
    deliver({ data: { id: posted[0].id, ok: true, value: 4321 } });
    await expect(port).resolves.toBe(4321);
    await expect(token).resolves.toBe("abc");
    expect((window as unknown as Record<string, unknown>).__velmoBridgeSecret).toBeUndefined();
  });

  it("rejects with the shell's bare text", async () => {
    const run = native.invoke("run_installer", { path: "x" });
    deliver({ data: { id: posted[0].id, ok: false, error: "El instalador no es válido." } });
    await expect(run).rejects.toBe("El instalador no es válido.");
  });

  it("delivers events to listeners in order", async () => {
    const seen: unknown[] = [];
    const listening = native.listen("agent-crashed", (p) => seen.push(p));
    deliver({ data: { id: posted[0].id, ok: true, value: null } });
    await listening;
    deliver({ data: { event: "agent-crashed", payload: 1 } });
    deliver({ data: { event: "agent-ready", payload: 2 } });
    deliver({ data: { event: "agent-crashed", payload: 3 } });
    expect(seen).toEqual([1, 3]);
  });
});
