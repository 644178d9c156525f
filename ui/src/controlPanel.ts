// The control panel's state and routines: page state and gate generations, the status poll, the
// first-run credentials, the busy rule, and the start, stop, restart and exit actions. The
// credentials dialog, the update banner and the backups panel are given these routines.

import { useCallback, useEffect, useRef, useState } from "react";
import * as hub from "./hubClient";
import type { CredentialsRecord, StatusRecord } from "./hubClient";
import { isStatusRecord } from "./records";
import { exit, invoke, openUrl } from "./native";
import { runStartupGate, type PageState } from "./startupGate";
import { sleep } from "./wait";

export const STATUS_POLL_MS = 400;
export const STOP_WAIT_MS = 5000;
export const STOP_WAIT_POLL_MS = 300;

/**
 * Asks the hub server to stop its services and waits, for at most about 5 s from the start,
 * until neither the database nor the web server is still stopping. Never fails and shows
 * nothing: a hub server that does not answer, or answers something that is not a status, simply
 * ends the wait. Each call is limited to the time left, and the wait as a whole ends at the
 * deadline whatever is still pending, so a wedged hub server cannot hold a restart back: the
 * restart ends its process tree anyway.
 */
export async function stopAndWait(): Promise<void> {
  const deadline = Date.now() + STOP_WAIT_MS;
  const left = () => Math.max(1, deadline - Date.now());
  const waitForStop = async () => {
    try {
      await hub.stopServices(left());
      while (Date.now() < deadline) {
        const status = await hub.getStatus(left());
        if (!isStatusRecord(status)) return;
        if (status.postgres !== "STOPPING" && status.server !== "STOPPING") return;
        await sleep(STOP_WAIT_POLL_MS);
      }
    } catch {
      // A hub server that cannot stop or answer is about to be ended anyway.
    }
  };
  let expired: ReturnType<typeof setTimeout> | undefined;
  await Promise.race([
    waitForStop(),
    new Promise<void>((resolve) => (expired = setTimeout(resolve, STOP_WAIT_MS))),
  ]);
  clearTimeout(expired);
}

export interface ControlPanel {
  pageState: PageState;
  /** The last status the hub server answered; null at load and from the start of each restart. */
  status: StatusRecord | null;
  /** First-run credentials held until the user acknowledges them. */
  credentials: CredentialsRecord | null;
  /**
   * True while a start, stop, restart, backup, restore or update is in flight: every control
   * that would start another of them is disabled, so two never overlap.
   */
  busy: boolean;
  /** The backups panel's `onBusyChange`: a backup or a restore has begun (true) or ended. */
  setBackupsBusy: (busy: boolean) => void;
  /** The update banner's `onBusyChange`: an update has begun (true) or ended. */
  setUpdateBusy: (busy: boolean) => void;
  /** Runs one status poll at once (the backups panel's `onRestored`). */
  pollNow: () => void;
  /** Start of services, busy flag included; fails when the start call fails. */
  startServices: () => Promise<void>;
  /** Stop of services ("Detener"), busy flag included; fails when the stop call fails. */
  stopServices: () => Promise<void>;
  /** Stop and wait; never fails (the update banner's `stopServices`). */
  stopAndWait: () => Promise<void>;
  /** "Reiniciar": stop and wait, then restart the hub server behind a new start-up gate. */
  restart: () => Promise<void>;
  /** "Reintentar" on the failure view: restart the hub server behind a new start-up gate. */
  retry: () => Promise<void>;
  /** Acknowledges the first-run credentials; they stay held when the call cannot be made. */
  acknowledgeCredentials: () => Promise<void>;
  openInBrowser: () => void;
  exitShell: () => void;
}

/**
 * The panel's one busy rule: each long action holds the flag for its whole run, and the flag is
 * down only when none holds it, so one action ending cannot release another's hold.
 */
function useBusyHolds() {
  const [holds, setHolds] = useState(0);
  const hold = useCallback(() => {
    let held = true;
    setHolds((n) => n + 1);
    return () => {
      if (!held) return;
      held = false;
      setHolds((n) => n - 1);
    };
  }, []);
  return { busy: holds > 0, hold };
}

/** A hold driven by a component that reports its long action as begun (true) or ended (false). */
function useReportedHold(hold: () => () => void) {
  const release = useRef<(() => void) | null>(null);
  return useCallback(
    (on: boolean) => {
      if (on && !release.current) release.current = hold();
      if (!on && release.current) {
        release.current();
        release.current = null;
      }
    },
    [hold],
  );
}

export function useControlPanel(): ControlPanel {
  const [pageState, setPageState] = useState<PageState>("starting");
  const [generation, setGeneration] = useState(0);
  const [status, setStatusState] = useState<StatusRecord | null>(null);
  const [credentials, setCredentialsState] = useState<CredentialsRecord | null>(null);
  const { busy, hold } = useBusyHolds();
  const setBackupsBusy = useReportedHold(hold);
  const setUpdateBusy = useReportedHold(hold);

  // Polls overlap, and a start or stop answers with the status it left behind; an answer may
  // arrive after a newer one. Each status request takes a ticket when it is sent, and a start or
  // stop answer when it arrives; an answer older than the last one applied is dropped. A restart
  // takes a ticket too, so nothing sent before it refills the record it has dropped.
  const ticketCounter = useRef(0);
  const appliedTicket = useRef(0);
  const takeTicket = useCallback(() => ++ticketCounter.current, []);
  const applyStatus = useCallback((ticket: number, answer: StatusRecord | null) => {
    if (ticket < appliedTicket.current) return;
    appliedTicket.current = ticket;
    setStatusState(answer);
  }, []);

  const credentialsRef = useRef<CredentialsRecord | null>(null);
  const setCredentials = useCallback((held: CredentialsRecord | null) => {
    credentialsRef.current = held;
    setCredentialsState(held);
  }, []);
  const statusRef = useRef<StatusRecord | null>(null);
  statusRef.current = status;

  useEffect(() => runStartupGate(setPageState), [generation]);

  // First-run credential reads take tickets too: an answer to a read sent before the last
  // acknowledgement (or before a newer answer was taken) is dropped, so a late answer cannot
  // reopen a password dialog that was just acknowledged.
  const credentialsTicket = useRef(0);
  const credentialsFloor = useRef(0);

  // Polls only while the control panel is shown; an answer that arrives after the panel has
  // gone is dropped, so a restart's cleared status is not refilled by a poll already under way.
  // At most one poll is outstanding: against a slow hub server the beats that find one still
  // running are skipped rather than piling requests up.
  const pollRef = useRef<() => void>(() => undefined);
  useEffect(() => {
    if (pageState !== "ready") return;
    let active = true;
    let polling = false;
    const poll = async () => {
      if (polling) return;
      polling = true;
      try {
        const ticket = takeTicket();
        try {
          const answer = await hub.getStatus();
          // Anything but a status record counts as a failed poll: the last status stays.
          if (active && isStatusRecord(answer)) applyStatus(ticket, answer);
        } catch {
          // keep the last status
        }
        if (!active || credentialsRef.current) return;
        const read = ++credentialsTicket.current;
        try {
          const answer = await hub.getFirstRunCredentials();
          if (!active || credentialsRef.current || read <= credentialsFloor.current) return;
          if (typeof answer?.password === "string" && answer.password !== "") {
            credentialsFloor.current = read;
            setCredentials(answer);
          }
        } catch {
          // nothing to show
        }
      } finally {
        polling = false;
      }
    };
    pollRef.current = () => void poll();
    void poll();
    const beat = setInterval(() => void poll(), STATUS_POLL_MS);
    return () => {
      active = false;
      clearInterval(beat);
      pollRef.current = () => undefined;
    };
  }, [pageState, setCredentials, takeTicket, applyStatus]);

  const pollNow = useCallback(() => pollRef.current(), []);

  const runBusy = useCallback(
    async (action: () => Promise<StatusRecord>) => {
      const release = hold();
      try {
        const answer = await action();
        if (isStatusRecord(answer)) applyStatus(takeTicket(), answer);
      } finally {
        release();
      }
    },
    [hold, applyStatus, takeTicket],
  );
  const startServices = useCallback(() => runBusy(hub.startServices), [runBusy]);
  const stopServices = useCallback(() => runBusy(hub.stopServices), [runBusy]);

  const restartBehindNewGate = useCallback(async () => {
    applyStatus(takeTicket(), null);
    setPageState("starting");
    hub.resetPortCache();
    try {
      await invoke("restart_agent");
    } catch {
      // The new gate decides what the page shows: a hub server that did not start times out.
    }
    setGeneration((g) => g + 1);
  }, [applyStatus, takeTicket]);

  const restart = useCallback(async () => {
    const release = hold();
    try {
      await stopAndWait();
      await restartBehindNewGate();
    } finally {
      release();
    }
  }, [hold, restartBehindNewGate]);

  const retrying = useRef(false);
  const retry = useCallback(async () => {
    if (retrying.current) return;
    retrying.current = true;
    const release = hold();
    try {
      await restartBehindNewGate();
    } finally {
      retrying.current = false;
      release();
    }
  }, [hold, restartBehindNewGate]);

  const acknowledging = useRef(false);
  const acknowledgeCredentials = useCallback(async () => {
    if (acknowledging.current) return;
    acknowledging.current = true;
    try {
      await hub.ackFirstRunCredentials();
      credentialsFloor.current = credentialsTicket.current;
      setCredentials(null);
    } catch {
      // The hub server could not be reached: the password stays on screen.
    } finally {
      acknowledging.current = false;
    }
  }, [setCredentials]);

  const openInBrowser = useCallback(() => {
    const held = statusRef.current;
    if (!held) return;
    void openUrl(`http://localhost:${held.serverPort}/app/`).catch(() => undefined);
  }, []);

  const exitShell = useCallback(() => {
    void exit(0).catch(() => undefined);
  }, []);

  return {
    pageState,
    status,
    credentials,
    busy,
    setBackupsBusy,
    setUpdateBusy,
    pollNow,
    startServices,
    stopServices,
    stopAndWait,
    restart,
    retry,
    acknowledgeCredentials,
    openInBrowser,
    exitShell,
  };
}
