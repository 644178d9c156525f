import { describe, expect, it } from "vitest";
import { isNewerVersion } from "./versions";

describe("isNewerVersion", () => {
  it.each([
    ["1.10.0", "1.9.3", true],
    ["1.9.3", "1.10.0", false],
    ["0.10.0", "0.9.9", true],
    ["1.2", "1.2.0", false],
    ["1.2.0", "1.2", false],
    ["1.2.0.1", "1.2", true],
    ["1.2.3-beta", "1.2.3", false],
    ["1.2.4-beta", "1.2.3", true],
    ["2.0.0", "2.0.0", false],
    ["1.0.0", "1.0.1", false],
    ["x.1", "0.0", true],
    ["", "1.0.0", false],
    ["1.0.0", "", false],
    [null, "1.0.0", false],
    ["1.0.0", null, false],
    [undefined, undefined, false],
  ] as const)("%s against %s is newer: %s", (candidate, reference, expected) => {
    expect(isNewerVersion(candidate, reference)).toBe(expected);
  });
});
