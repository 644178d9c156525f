import { describe, expect, it } from "vitest";
import { dateText, downloadPercent, failureText, sizeText } from "./format";

describe("dateText", () => {
  it("writes day/month/year and the 24-hour time in the machine's time zone", () => {
    expect(dateText(new Date(2025, 2, 5, 9, 7, 3).toISOString())).toBe("5/3/2025, 9:07:03");
    expect(dateText(new Date(2024, 11, 31, 23, 59, 0).toISOString())).toBe("31/12/2024, 23:59:00");
    expect(dateText(new Date(2026, 0, 1, 0, 0, 9).toISOString())).toBe("1/1/2026, 0:00:09");
  });

  it.each([[null], [undefined], [""], ["no es una fecha"]])(
    "shows an unknown date for %j",
    (value) => {
      expect(dateText(value)).toBe("fecha desconocida");
    },
  );
});

describe("sizeText", () => {
  it.each([
    [0, "0.0 MB"],
    [1234567, "1.2 MB"],
    [1048576, "1.0 MB"],
    [1572864, "1.5 MB"],
    // 0.25 MB and 1.25 MB exactly: the half rounds upwards.
    [262144, "0.3 MB"],
    [1310720, "1.3 MB"],
    [262143, "0.2 MB"],
    [1048576 * 1024, "1024.0 MB"],
  ])("%d bytes show as %s", (bytes, text) => {
    expect(sizeText(bytes)).toBe(text);
  });
});

describe("downloadPercent", () => {
  it.each([
    [0, 0, null],
    [500, 0, null],
    [50, 200, 25],
    [1, 8, 13],
    [1, 3, 33],
    [0, 200, 0],
    [200, 200, 100],
    [300, 200, 100],
  ])("%d of %d bytes is %s", (received, total, percent) => {
    expect(downloadPercent(received, total)).toBe(percent);
  });
});

describe("failureText", () => {
  it("takes an error's message and turns other values into text", () => {
    expect(failureText(new Error("disco lleno"))).toBe("disco lleno");
    expect(failureText("Se canceló la actualización.")).toBe("Se canceló la actualización.");
    expect(failureText(42)).toBe("42");
  });
});
