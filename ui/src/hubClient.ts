// The dashboard's one client of the hub server's HTTP interface on 127.0.0.1. It keeps two caches,
// the hub server's port and the control token; every failure ends in a RequestError.

import { invoke } from "./native";

export type ServicePhase = "STOPPED" | "STARTING" | "RUNNING" | "STOPPING" | "ERROR";

export interface StatusRecord {
  postgres: ServicePhase;
  minio: ServicePhase;
  server: ServicePhase;
  postgresError?: string | null;
  minioError?: string | null;
  serverError?: string | null;
  serverPort: number;
  appVersion: string;
  latestVersion?: string | null;
}

export interface CredentialsRecord {
  email: string;
  password?: string | null;
}

export interface UpdateStatus {
  available: boolean;
  version: string;
  /** `DOWNLOADING`, `READY`, or anything else for a download that ended without an installer. */
  phase: string;
  installerPath?: string | null;
  error?: string | null;
  receivedBytes: number;
  totalBytes: number;
}

/** The newest restore rehearsal of a backup file: a trial restore into a scratch database. */
export interface RehearsalRecord {
  backupCreatedAt: string;
  status: "OK" | "ERROR" | string;
  errorMessage?: string | null;
  ranAt: string;
}

/** Little room left: in a backup folder (room for `backupsLeft` more) or on the data disk. */
export type SpaceWarning =
  | { kind: "DEST_FOLDER"; folder: string; backupsLeft: number }
  | { kind: "DATA_DISK"; freeBytes: number };

export interface BackupStatus {
  destDir: string;
  defaultDestDir: string;
  nextScheduledRun?: string | null;
  lastRun?: { status: string; errorMessage?: string | null } | null;
  progress?: { phase: string; percent?: number | null } | null;
  /** Absent from an older hub server: no rehearsal known. */
  rehearsal?: RehearsalRecord | null;
  /** Absent from an older hub server: no warning. */
  spaceWarnings?: SpaceWarning[] | null;
}

export interface BackupEntry {
  id?: string | number;
  path?: string | null;
  createdAt: string;
  sizeBytes: number;
  appVersion?: string | null;
  preRestoreSafety: boolean;
  status: string;
  /** When a restore rehearsal of this file passed; absent or null when none has. */
  verifiedAt?: string | null;
  /** Why the newest rehearsal of this file failed; absent or null when it did not. */
  verifyError?: string | null;
}

export interface BackupRunResult {
  status: string;
  errorMessage?: string | null;
}

export interface BackupInspection {
  createdAt: string;
  appVersion?: string | null;
  /**
   * Whether the archive carries this installation's signature. Only `false` warns: an older hub
   * server leaves it out.
   */
  madeHere?: boolean | null;
}

/**
 * Time limits of the calls. A hub server that accepts a connection and never answers must not
 * hold the page's busy flag, or its one outstanding poll, for ever. Backups and restores answer
 * only when they are done, so they get far longer.
 */
export const REQUEST_TIMEOUT_MS = 30_000;
export const BACKUP_TIMEOUT_MS = 60 * 60_000;

/** How every call of this client fails: the hub server's message and code, or a local message. */
export class RequestError extends Error {
  code?: string;

  constructor(message: string, code?: string) {
    super(message);
    this.name = "RequestError";
    if (code !== undefined) this.code = code;
  }
}

let cachedPort: number | null = null;
// Raised by every reset, so that a get_port answer asked for before a restart cannot refill the
// cache with the old hub server's port after it.
let portEpoch = 0;
let cachedToken: string | null = null;

function messageOf(e: unknown): string {
  if (e instanceof Error) return e.message;
  if (typeof e === "string") return e;
  return String(e);
}

async function shell<T>(command: string): Promise<T> {
  try {
    return await invoke<T>(command);
  } catch (e) {
    throw new RequestError(messageOf(e));
  }
}

async function baseUrl(): Promise<string> {
  if (cachedPort === null) {
    const epoch = portEpoch;
    const port = await shell<number>("get_port");
    // A 0 means the hub server has not announced its port yet; keeping it would pin every later
    // call to a port nothing listens on until the next restart.
    if (epoch === portEpoch && port > 0) cachedPort = port;
    return `http://127.0.0.1:${port}`;
  }
  return `http://127.0.0.1:${cachedPort}`;
}

async function controlToken(): Promise<string> {
  if (cachedToken === null) cachedToken = await shell<string>("get_control_token");
  return cachedToken;
}

/** Empties the port cache; the next call asks the shell again. */
export function resetPortCache(): void {
  cachedPort = null;
  portEpoch++;
}

type Auth = "none" | "token";

async function send(
  method: string,
  path: string,
  auth: Auth = "none",
  body?: Record<string, unknown>,
  signal?: AbortSignal,
): Promise<Response> {
  const url = (await baseUrl()) + path;
  const headers: Record<string, string> = {};
  if (auth === "token") headers["X-Hub-Control-Token"] = await controlToken();
  const init: RequestInit = { method, headers, signal };
  if (body !== undefined) {
    headers["Content-Type"] = "application/json";
    init.body = JSON.stringify(body);
  }
  try {
    return await fetch(url, init);
  } catch (e) {
    throw new RequestError(messageOf(e));
  }
}

async function call<T>(
  method: string,
  path: string,
  auth: Auth = "none",
  body?: Record<string, unknown>,
  timeoutMs = REQUEST_TIMEOUT_MS,
): Promise<T> {
  // The limit covers the whole call, the body's arrival included.
  const signal = AbortSignal.timeout(Math.max(1, timeoutMs));
  const response = await send(method, path, auth, body, signal);
  let parsed: unknown;
  try {
    parsed = JSON.parse(await response.text());
  } catch (e) {
    throw new RequestError(messageOf(e));
  }
  if (response.status < 200 || response.status > 299) {
    const errorBody =
      parsed !== null && typeof parsed === "object" ? (parsed as Record<string, unknown>) : {};
    const message =
      typeof errorBody.error === "string" && errorBody.error !== ""
        ? errorBody.error
        : `request failed (${response.status})`;
    const code = typeof errorBody.code === "string" ? errorBody.code : undefined;
    throw new RequestError(message, code);
  }
  return parsed as T;
}

export const getStatus = (timeoutMs?: number) =>
  call<StatusRecord>("GET", "/api/status", "none", undefined, timeoutMs);
// Every call that changes the hub's state or reveals a secret carries the control token: any
// program on the machine can reach 127.0.0.1, and only the token tells the page apart from it.
export const startServices = () => call<StatusRecord>("POST", "/api/start", "token");
export const stopServices = (timeoutMs?: number) =>
  call<StatusRecord>("POST", "/api/stop", "token", undefined, timeoutMs);
export const getFirstRunCredentials = () =>
  call<CredentialsRecord>("GET", "/api/first-run-credentials", "token");

/** Tells the hub server to stop giving the first-run password out. Any answer counts as done. */
export async function ackFirstRunCredentials(): Promise<void> {
  await send(
    "DELETE",
    "/api/first-run-credentials",
    "token",
    undefined,
    AbortSignal.timeout(REQUEST_TIMEOUT_MS),
  );
}

export const resetAdminPassword = () =>
  call<CredentialsRecord>("POST", "/api/admin-password/reset", "token");
export const getUpdateStatus = () => call<UpdateStatus>("GET", "/api/update/status");
export const downloadUpdate = () => call<UpdateStatus>("POST", "/api/update/download", "token");
export const getBackupStatus = () => call<BackupStatus>("GET", "/api/backup/status");
export const listBackups = () => call<BackupEntry[]>("GET", "/api/backup/list");

export async function configureBackup(destDir: string, retention?: number): Promise<void> {
  const body: Record<string, unknown> = { destDir };
  if (retention !== undefined) body.retention = retention;
  await call<unknown>("POST", "/api/backup/config", "token", body);
}

export const backupNow = (destDir: string) =>
  call<BackupRunResult>("POST", "/api/backup/now", "token", { destDir }, BACKUP_TIMEOUT_MS);
export const inspectBackup = (path: string) =>
  call<BackupInspection>("POST", "/api/backup/inspect", "token", { path });

export async function restoreBackup(path: string, skipSafetySnapshot = false): Promise<void> {
  await call<unknown>(
    "POST",
    "/api/backup/restore",
    "token",
    { path, skipSafetySnapshot },
    BACKUP_TIMEOUT_MS,
  );
}
