// The start-up gate: waits for the shell to know the hub server's port, gives up after 5 s, and
// switches to the failure view whenever the hub server process ends on its own.

import { invoke, listen } from "./native";

export type PageState = "starting" | "ready" | "timeout" | "crashed";

export const GATE_TIMEOUT_MS = 5000;
export const GATE_PROBE_MS = 200;

/**
 * Runs one gate. Answers the function that ends it: its timer, its probing and its crash
 * subscription. Until then a crash report switches to `crashed` whatever the gate has decided,
 * so the failure view replaces the control panel too.
 */
export function runStartupGate(setPageState: (state: PageState) => void): () => void {
  let done = false;
  let ended = false;
  let timer: ReturnType<typeof setTimeout> | undefined;
  let beat: ReturnType<typeof setInterval> | undefined;
  let unlisten: (() => void) | undefined;

  const stopProbing = () => {
    done = true;
    clearTimeout(timer);
    clearInterval(beat);
  };

  const probe = () => {
    if (done) return;
    // Probes do not wait for each other: the shell answers get_port after any command it is
    // running, and a slow answer must not delay the next beat.
    invoke<number>("get_port")
      .then(
        (port) => (typeof port === "number" ? port : 0),
        () => 0,
      )
      .then((port) => {
        if (port <= 0 || done || ended) return;
        stopProbing();
        setPageState("ready");
      });
  };

  timer = setTimeout(() => {
    if (done || ended) return;
    stopProbing();
    setPageState("timeout");
  }, GATE_TIMEOUT_MS);
  probe();
  beat = setInterval(probe, GATE_PROBE_MS);

  listen("agent-crashed", () => {
    if (!ended) setPageState("crashed");
  }).then(
    (stop) => {
      if (ended) stop();
      else unlisten = stop;
    },
    () => undefined,
  );

  return () => {
    ended = true;
    stopProbing();
    unlisten?.();
  };
}
