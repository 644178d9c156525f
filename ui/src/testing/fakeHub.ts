// A stand-in hub server for page tests: answers the client's fetch calls from a held status
// record, records every request, and lets a test replace any route's answer.

import type { CredentialsRecord, StatusRecord } from "../hubClient";

export interface HubRequest {
  method: string;
  path: string;
  port: number;
  headers: Record<string, string>;
  body: unknown;
}

type Route = (request: HubRequest) => unknown | Promise<unknown>;

export const json = (body: unknown, status = 200) =>
  new Response(JSON.stringify(body), { status, headers: { "Content-Type": "application/json" } });

export function runningStatus(overrides: Partial<StatusRecord> = {}): StatusRecord {
  return {
    postgres: "RUNNING",
    minio: "RUNNING",
    server: "RUNNING",
    serverPort: 8080,
    appVersion: "1.4.0",
    latestVersion: "1.4.0",
    ...overrides,
  };
}

export function createFakeHub() {
  const hub = {
    status: runningStatus(),
    credentials: { email: "admin@local" } as CredentialsRecord,
    requests: [] as HubRequest[],
    /** Replacement answers by "METHOD /path"; a Response is sent as is, anything else as JSON. */
    routes: new Map<string, Route>(),
    /** When set, nothing listens: every request fails as a refused connection would. */
    down: false,

    count(method: string, path: string) {
      return hub.requests.filter((r) => r.method === method && r.path === path).length;
    },

    fetch: async (input: string | URL | Request, init: RequestInit = {}): Promise<Response> => {
      const url = new URL(String(input));
      const request: HubRequest = {
        method: init.method ?? "GET",
        path: url.pathname,
        port: Number(url.port),
        headers: { ...(init.headers as Record<string, string>) },
        body: typeof init.body === "string" ? JSON.parse(init.body) : undefined,
      };
      hub.requests.push(request);
      if (hub.down) throw new TypeError("Failed to fetch");
      const route = hub.routes.get(`${request.method} ${request.path}`);
      // A request given up by its sender ends at once, as fetch ends it, answered or not.
      const signal = init.signal;
      const aborted = new Promise<never>((_, reject) => {
        const fail = () => reject(signal?.reason ?? new DOMException("aborted", "AbortError"));
        if (signal?.aborted) fail();
        else signal?.addEventListener("abort", fail, { once: true });
      });
      aborted.catch(() => undefined);
      const answer = await Promise.race([route ? route(request) : defaultAnswer(request), aborted]);
      return answer instanceof Response ? answer : json(answer);
    },
  };

  function defaultAnswer(request: HubRequest): unknown {
    switch (`${request.method} ${request.path}`) {
      case "GET /api/status":
        return hub.status;
      case "POST /api/start":
        hub.status = { ...hub.status, postgres: "RUNNING", minio: "RUNNING", server: "RUNNING" };
        return hub.status;
      case "POST /api/stop":
        hub.status = { ...hub.status, postgres: "STOPPED", minio: "STOPPED", server: "STOPPED" };
        return hub.status;
      case "GET /api/first-run-credentials":
        return hub.credentials;
      case "DELETE /api/first-run-credentials":
        hub.credentials = { email: hub.credentials.email };
        return new Response(null, { status: 204 });
      default:
        return json({ error: "not found" }, 404);
    }
  }

  return hub;
}

export type FakeHub = ReturnType<typeof createFakeHub>;
