// A stand-in for ./native in page tests: `vi.mock("../native", () => import("./testing/fakeShell"))`
// (path relative to the test). The `shell` object steers it and records what the page asked.

import { vi } from "vitest";
import type { FileFilter } from "../native";

type Handler = (payload: unknown) => void;

const listeners = new Map<string, Set<Handler>>();

export const shell = {
  /** What get_port answers; a function lets a test answer late or fail. */
  port: 0 as number | (() => Promise<number>),
  token: "c0ffee".repeat(10) + "abcd",
  /** Runs inside restart_agent; by default it answers at once. */
  onRestartAgent: (): Promise<unknown> => Promise.resolve(null),
  pickedFolder: null as string | null,
  pickedFile: null as string | null,

  emit(event: string, payload: unknown = null) {
    for (const handler of [...(listeners.get(event) ?? [])]) handler(payload);
  },
  listenerCount(event: string) {
    return listeners.get(event)?.size ?? 0;
  },
  calls(command: string) {
    return invoke.mock.calls.filter(([name]) => name === command).length;
  },
  reset() {
    listeners.clear();
    shell.port = 0;
    shell.onRestartAgent = () => Promise.resolve(null);
    shell.pickedFolder = null;
    shell.pickedFile = null;
    for (const fn of [invoke, listen, pickFolder, pickFile, openUrl, exit]) fn.mockClear();
  },
};

export const invoke = vi.fn(
  async (command: string, _args: Record<string, unknown> = {}): Promise<unknown> => {
    switch (command) {
      case "get_port":
        return typeof shell.port === "function" ? shell.port() : shell.port;
      case "get_control_token":
        return shell.token;
      case "restart_agent":
        return shell.onRestartAgent();
      default:
        throw `unknown command ${command}`;
    }
  },
);

export const listen = vi.fn(async (event: string, handler: (payload: unknown) => void) => {
  let forEvent = listeners.get(event);
  if (!forEvent) listeners.set(event, (forEvent = new Set()));
  const own: Handler = (payload) => handler(payload);
  forEvent.add(own);
  return () => void listeners.get(event)?.delete(own);
});

export const pickFolder = vi.fn(async (_title: string) => shell.pickedFolder);
export const pickFile = vi.fn(async (_title: string, _filters: FileFilter[]) => shell.pickedFile);
export const openUrl = vi.fn(async (_url: string) => undefined);
export const exit = vi.fn(async (_code: number) => undefined);
