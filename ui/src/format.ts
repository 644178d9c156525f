// Texts that the panels show for values the hub server sends: dates, sizes, failures and the
// download percentage.

const BYTES_PER_MB = 1048576;

/**
 * A date-time as the Spanish locale writes it by default, in the machine's time zone:
 * "5/3/2025, 9:07:03". Written out by hand so that the text does not depend on the locale data
 * that the web view happens to carry.
 */
export function dateText(value: string | null | undefined): string {
  if (!value) return "fecha desconocida";
  const d = new Date(value);
  if (Number.isNaN(d.getTime())) return "fecha desconocida";
  const two = (n: number) => String(n).padStart(2, "0");
  return (
    `${d.getDate()}/${d.getMonth() + 1}/${d.getFullYear()}, ` +
    `${d.getHours()}:${two(d.getMinutes())}:${two(d.getSeconds())}`
  );
}

/** A byte count in megabytes with one decimal, halves rounded upwards: "1.2 MB". */
export function sizeText(bytes: number): string {
  // Tenths of a megabyte: dividing by a power of two is exact, so a true half is seen as one.
  const tenths = Math.floor((bytes * 10) / BYTES_PER_MB + 0.5);
  return `${(tenths / 10).toFixed(1)} MB`;
}

/**
 * A free space in the size text's unit, or in gigabytes with one decimal from 1024 MB up:
 * "1.5 GB". A disk's free space runs to hundreds of gigabytes, which megabytes make hard to read.
 */
export function freeSpaceText(bytes: number): string {
  const tenths = Math.floor((bytes * 10) / (BYTES_PER_MB * 1024) + 0.5);
  return tenths >= 10 ? `${(tenths / 10).toFixed(1)} GB` : sizeText(bytes);
}

/**
 * The message of a failure: an error's own message or a text as it is. Without a fallback any
 * other value is turned into text; with one, the fallback stands in for a failure that brings
 * no message of its own (an empty one included).
 */
export function failureText(failure: unknown, fallback?: string): string {
  const own =
    failure instanceof Error ? failure.message : typeof failure === "string" ? failure : null;
  if (fallback === undefined) return own ?? String(failure);
  return own || fallback;
}

/**
 * The whole percentage of a download, halves rounded upwards and capped at 100, or null while the
 * expected size is unknown (0).
 */
export function downloadPercent(receivedBytes: number, totalBytes: number): number | null {
  if (!(totalBytes > 0)) return null;
  return Math.min(100, Math.floor((receivedBytes * 100) / totalBytes + 0.5));
}
