// Version texts are numbers separated by dots, as the hub server reports them. A part is read the
// way a decimal integer parse reads it (leading digits only), so a pre-release suffix such as
// "3-beta" counts as 3 and never makes a build look newer than its release.

function versionParts(version: string): number[] {
  return version.split(".").map((part) => {
    const n = Number.parseInt(part, 10);
    return Number.isNaN(n) ? 0 : n;
  });
}

/** Whether `candidate` is a newer version than `reference`; an empty or missing text never is. */
export function isNewerVersion(
  candidate: string | null | undefined,
  reference: string | null | undefined,
): boolean {
  if (!candidate || !reference) return false;
  const a = versionParts(candidate);
  const b = versionParts(reference);
  const length = Math.max(a.length, b.length);
  for (let i = 0; i < length; i++) {
    const x = a[i] ?? 0;
    const y = b[i] ?? 0;
    if (x !== y) return x > y;
  }
  return false;
}
