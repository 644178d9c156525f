// Checks that an answer of the hub server has the shape of a record before the page takes it.

import type { StatusRecord } from "./hubClient";

/** A JSON object (not null, not an array): the least an answer must be to count as a record. */
export function isRecord(value: unknown): value is Record<string, unknown> {
  return typeof value === "object" && value !== null && !Array.isArray(value);
}

/** An answer that can stand for the hub's status: one phase text per service. */
export function isStatusRecord(value: unknown): value is StatusRecord {
  return (
    isRecord(value) &&
    typeof value.postgres === "string" &&
    typeof value.minio === "string" &&
    typeof value.server === "string"
  );
}
