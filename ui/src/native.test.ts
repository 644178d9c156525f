// The event subscriptions of ./native against a stand-in of the shell's bridge that keeps them
// as the shell does: one per identity the page gives.

import { beforeEach, describe, expect, it, vi } from "vitest";

interface Message {
  secret: string;
  cmd: string;
  args: { event?: string; id?: number };
}

let sent: Message[];
let held: { message: Message; answer: () => void }[];
let holdAnswers: boolean;
const shellSubscriptions = new Map<string, Set<number>>();

/** The shell's side: applies each message when it arrives, answers now or when the test says. */
function installBridge() {
  sent = [];
  held = [];
  holdAnswers = false;
  shellSubscriptions.clear();
  const w = window as unknown as Record<string, unknown>;
  w.__velmoBridgeSecret = "s3";
  w.webkit = {
    messageHandlers: {
      velmo: {
        postMessage(message: Message) {
          sent.push(message);
          const { event = "", id = 0 } = message.args;
          if (message.cmd === "plugin:event|listen") {
            if (!shellSubscriptions.has(event)) shellSubscriptions.set(event, new Set());
            shellSubscriptions.get(event)!.add(id);
          } else if (message.cmd === "plugin:event|unlisten") {
            shellSubscriptions.get(event)?.delete(id);
          }
          if (!holdAnswers) return Promise.resolve(null);
          return new Promise((resolve) => held.push({ message, answer: () => resolve(null) }));
        },
      },
    },
  };
}

/** The shell emits an event: it reaches the page while a subscription for it lives. */
function emit(event: string) {
  const w = window as unknown as { __velmoDispatch(event: string, payload: unknown): void };
  if (shellSubscriptions.get(event)?.size) w.__velmoDispatch(event, null);
}

async function loadNative() {
  vi.resetModules();
  installBridge();
  return import("./native");
}

describe("event subscriptions", () => {
  beforeEach(() => vi.useRealTimers());

  it("a gate ended before its listen answered does not end the next gate's subscription", async () => {
    const { listen } = await loadNative();
    holdAnswers = true;
    const seen: string[] = [];

    // First gate: asks, then ends before the shell has answered.
    const first = listen("agent-crashed", () => seen.push("first"));
    await Promise.resolve();
    // Second gate: asks.
    const second = listen("agent-crashed", () => seen.push("second"));
    await Promise.resolve();
    held.shift()!.answer();
    (await first)();
    held.shift()!.answer();
    await second;

    // The first gate's unlisten reached the shell after the second gate's listen.
    expect(sent.map((m) => [m.cmd, m.args.id])).toEqual([
      ["plugin:event|listen", 1],
      ["plugin:event|listen", 2],
      ["plugin:event|unlisten", 1],
    ]);
    emit("agent-crashed");
    expect(seen).toEqual(["second"]);
  });

  it("each listen is its own native subscription, ended once and by itself", async () => {
    const { listen } = await loadNative();
    const seen: string[] = [];
    const a = await listen("agent-crashed", () => seen.push("a"));
    const b = await listen("agent-crashed", () => seen.push("b"));
    const ids = sent.map((m) => m.args.id);
    expect(new Set(ids).size).toBe(2);
    expect(ids.every((id) => Number.isInteger(id) && id! > 0)).toBe(true);

    a();
    a();
    emit("agent-crashed");
    expect(seen).toEqual(["b"]);
    b();
    emit("agent-crashed");
    expect(seen).toEqual(["b"]);
    expect(sent.filter((m) => m.cmd === "plugin:event|unlisten").map((m) => m.args.id)).toEqual(
      ids,
    );
  });

  it("a refused listen leaves no handler behind", async () => {
    const { listen } = await loadNative();
    const w = window as unknown as { webkit: { messageHandlers: { velmo: unknown } } };
    w.webkit.messageHandlers.velmo = { postMessage: () => Promise.reject(new Error("refused")) };
    const seen: string[] = [];
    await expect(listen("agent-crashed", () => seen.push("x"))).rejects.toThrow("refused");
    (window as unknown as { __velmoDispatch(e: string, p: unknown): void }).__velmoDispatch(
      "agent-crashed",
      null,
    );
    expect(seen).toEqual([]);
  });
});
