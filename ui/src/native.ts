// The page's one door to the native half: commands, events and the platform operations that the
// page is granted. Nothing else in the page touches the bridge, so the rest of the page can be
// tested with a stand-in for this module.
//
// Wire form: the shell injects, into the top frame only, a per-run bridge secret as
// `window.__velmoBridgeSecret` before any page script runs, and a script message handler named
// "velmo" that answers with a reply. Every message is `{ secret, cmd, args }`; the reply is the
// command's JSON answer, or a rejection whose message is the command's failure text. Events
// arrive through `window.__velmoDispatch(event, payload)`, which the shell calls on the main loop.
// On Windows (WebView2) the transport differs, the face does not: see `send`.

type Handler = (payload: unknown) => void;

interface BridgeWindow {
  __velmoBridgeSecret?: string;
  __velmoDispatch?: (event: string, payload: unknown) => void;
  webkit?: { messageHandlers?: { velmo?: { postMessage(message: unknown): Promise<unknown> } } };
  // WebView2 (Windows): web messages both ways, with no reply of their own.
  chrome?: {
    webview?: {
      postMessage(message: unknown): void;
      addEventListener(type: "message", listener: (e: { data: unknown }) => void): void;
    };
  };
}

const w = window as unknown as BridgeWindow;
const secret = w.__velmoBridgeSecret ?? "";
delete w.__velmoBridgeSecret;

// Handlers by event, each under the identity of its own native subscription. The shell keeps
// one subscription per identity too, so ending one never ends another: a start-up gate that ends
// before its subscription is confirmed cannot take a later gate's subscription with it.
const listeners = new Map<string, Map<number, Handler>>();
let nextSubscriptionId = 1;

w.__velmoDispatch = (event, payload) => {
  for (const handler of [...(listeners.get(event)?.values() ?? [])]) handler(payload);
};

// On WebView2 each request carries an id, and the shell posts `{ id, ok, value | error }` back;
// events come on the same channel as `{ event, payload }`, in the order they were emitted.
const webview = w.chrome?.webview;
const pending = new Map<number, { resolve(v: unknown): void; reject(e: Error): void }>();
let nextRequestId = 1;
webview?.addEventListener("message", ({ data }) => {
  const m = data as {
    id?: number;
    ok?: boolean;
    value?: unknown;
    error?: string;
    event?: string;
    payload?: unknown;
  };
  if (typeof m?.event === "string") {
    w.__velmoDispatch?.(m.event, m.payload);
    return;
  }
  const request = typeof m?.id === "number" ? pending.get(m.id) : undefined;
  if (!request) return;
  pending.delete(m.id as number);
  if (m.ok) request.resolve(m.value ?? null);
  else request.reject(new Error(m.error ?? ""));
});

async function send(cmd: string, args: Record<string, unknown>): Promise<unknown> {
  if (webview) {
    const id = nextRequestId++;
    return new Promise((resolve, reject) => {
      pending.set(id, { resolve, reject });
      webview.postMessage({ secret, id, cmd, args });
    });
  }
  const handler = w.webkit?.messageHandlers?.velmo;
  if (!handler) throw new Error("no native bridge");
  return handler.postMessage({ secret, cmd, args });
}

/** Calls one of the shell's commands. A refusal rejects with the shell's bare text. */
export async function invoke<T>(command: string, args: Record<string, unknown> = {}): Promise<T> {
  try {
    return (await send(command, args)) as T;
  } catch (e) {
    throw e instanceof Error ? e.message : e;
  }
}

/**
 * Subscribes to a shell event; answers the function that ends this subscription, and only it.
 * The handler is in place before the shell is asked, so an event the shell sends as soon as it
 * knows the subscription is not missed.
 */
export async function listen<T>(event: string, handler: (payload: T) => void): Promise<() => void> {
  const id = nextSubscriptionId++;
  let forEvent = listeners.get(event);
  if (!forEvent) listeners.set(event, (forEvent = new Map()));
  forEvent.set(id, handler as Handler);
  const forget = () => {
    const current = listeners.get(event);
    if (!current?.delete(id)) return false;
    if (current.size === 0) listeners.delete(event);
    return true;
  };
  try {
    await send("plugin:event|listen", { event, id });
  } catch (e) {
    forget();
    throw e;
  }
  return () => {
    if (forget()) void send("plugin:event|unlisten", { event, id }).catch(() => undefined);
  };
}

export interface FileFilter {
  name: string;
  extensions: string[];
}

/** The native folder picker; answers the chosen folder's full path, or null when cancelled. */
export async function pickFolder(title: string): Promise<string | null> {
  return (await send("plugin:dialog|open", { directory: true, title })) as string | null;
}

/** The native file picker; answers the chosen file's full path, or null when cancelled. */
export async function pickFile(title: string, filters: FileFilter[]): Promise<string | null> {
  return (await send("plugin:dialog|open", { directory: false, title, filters })) as string | null;
}

/** Opens a URL in the user's default browser. */
export async function openUrl(url: string): Promise<void> {
  await send("plugin:opener|open_url", { url });
}

/** Ends the shell with an exit code (an exit request: the hub server's tree is ended first). */
export async function exit(code: number): Promise<void> {
  await send("plugin:process|exit", { code });
}
