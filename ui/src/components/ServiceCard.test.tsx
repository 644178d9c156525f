import { fireEvent, getDefaultNormalizer, render, screen } from "@testing-library/react";
import { Database } from "lucide-react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import type { ServicePhase } from "../hubClient";
import { ServiceCard, START_LINES, STOP_LINES, type ServiceId } from "./ServiceCard";
import { advance } from "../testing/time";

beforeEach(() => vi.useFakeTimers());
afterEach(() => vi.useRealTimers());

const exact = { normalizer: getDefaultNormalizer({ collapseWhitespace: false, trim: false }) };

function renderCard(phase: ServicePhase, error: string | null = null, id: ServiceId = "postgres") {
  const title = { postgres: "PostgreSQL", minio: "MinIO", server: "Servidor" }[id];
  const view = render(
    <ServiceCard id={id} icon={Database} title={title} phase={phase} error={error} />,
  );
  return {
    title,
    setPhase: (next: ServicePhase, nextError: string | null = null) =>
      view.rerender(
        <ServiceCard id={id} icon={Database} title={title} phase={next} error={nextError} />,
      ),
  };
}

/** The texts in the log box, in order; null when no box is shown. */
function shownLines(): string[] | null {
  const box = document.querySelector(".log-box");
  if (!box) return null;
  return [...box.querySelectorAll("p")].map((p) => p.textContent ?? "");
}

const isOpen = (title: string) =>
  screen.queryByRole("button", { name: `Ocultar registro de ${title}` }) !== null;
const toggle = (title: string) =>
  fireEvent.click(
    screen.getByRole("button", { name: new RegExp(`^(Mostrar|Ocultar) registro de ${title}$`) }),
  );

describe("service card", () => {
  it.each([
    ["STOPPED", "Detenido", "badge-neutral"],
    ["STARTING", "Iniciando…", "badge-warning"],
    ["RUNNING", "En ejecución", "badge-success"],
    ["STOPPING", "Deteniendo…", "badge-warning"],
    ["ERROR", "Error", "badge-danger"],
  ] as const)("%s shows the badge %s", (phase, label, variant) => {
    renderCard(phase);
    expect(screen.getByText(label)).toHaveClass("badge", variant);
  });

  it("the fixed lines are written exactly", async () => {
    expect(START_LINES.postgres[1]).toBe('LOG:  listening on IPv4 address "127.0.0.1", port 5432');
    expect(START_LINES.minio).toEqual([
      "API: http://127.0.0.1:9000",
      "Console: http://127.0.0.1:9001",
      "Status: 1 Online, 0 Offline.",
    ]);
    expect(STOP_LINES.server).toEqual(["Cerrando el servidor…", "Servidor detenido."]);
  });

  it("created in RUNNING it is closed and opening it shows no box", async () => {
    const { title } = renderCard("RUNNING");
    expect(isOpen(title)).toBe(false);
    toggle(title);
    expect(isOpen(title)).toBe(true);
    expect(shownLines()).toBeNull();
  });

  it("created in ERROR it is open and shows the error in one line", async () => {
    renderCard("ERROR", "could not bind port 5432");
    expect(isOpen("PostgreSQL")).toBe(true);
    expect(shownLines()).toEqual(["could not bind port 5432"]);
  });

  it("ERROR with an empty error opens the card without a box", async () => {
    const card = renderCard("RUNNING");
    card.setPhase("ERROR", "");
    expect(isOpen(card.title)).toBe(true);
    expect(shownLines()).toBeNull();
  });

  it("shows the start-up lines one by one every 350 ms", async () => {
    renderCard("STARTING", null, "postgres");
    expect(isOpen("PostgreSQL")).toBe(true);
    expect(shownLines()).toBeNull();
    await advance(349);
    expect(shownLines()).toBeNull();
    await advance(1);
    expect(shownLines()).toEqual(START_LINES.postgres.slice(0, 1));
    await advance(350);
    expect(shownLines()).toEqual(START_LINES.postgres.slice(0, 2));
    await advance(350);
    expect(shownLines()).toEqual([...START_LINES.postgres]);
    // The console's runs of blanks are kept as they are.
    expect(screen.getByText(START_LINES.postgres[0], exact)).toBeInTheDocument();
    await advance(5000);
    expect(shownLines()).toEqual([...START_LINES.postgres]);
  });

  it.each([
    { after: 500, shown: 1 },
    { after: 1100, shown: 3 },
  ])(
    "STARTING then RUNNING after $after ms keeps $shown lines and stays open",
    async ({ after, shown }) => {
      const card = renderCard("STARTING", null, "minio");
      await advance(after);
      card.setPhase("RUNNING");
      await advance(2000);
      expect(shownLines()).toEqual(START_LINES.minio.slice(0, shown));
      expect(isOpen(card.title)).toBe(true);
    },
  );

  it("RUNNING then STOPPING drops the start-up lines at once and shows the shut-down lines", async () => {
    const card = renderCard("STARTING", null, "server");
    await advance(1050);
    card.setPhase("RUNNING");
    toggle(card.title);
    expect(isOpen(card.title)).toBe(false);
    card.setPhase("STOPPING");
    expect(isOpen(card.title)).toBe(true);
    expect(shownLines()).toBeNull();
    await advance(350);
    expect(shownLines()).toEqual(STOP_LINES.server.slice(0, 1));
    await advance(350);
    expect(shownLines()).toEqual([...STOP_LINES.server]);
  });

  it("closed by the user in STARTING, it stays closed in RUNNING and opens again on ERROR", async () => {
    const card = renderCard("STARTING");
    toggle(card.title);
    expect(isOpen(card.title)).toBe(false);
    expect(screen.getByRole("button", { name: "Mostrar registro de PostgreSQL" })).toHaveAttribute(
      "aria-expanded",
      "false",
    );
    card.setPhase("RUNNING");
    expect(isOpen(card.title)).toBe(false);
    card.setPhase("ERROR", "FATAL: data directory has wrong ownership");
    expect(isOpen(card.title)).toBe(true);
    expect(shownLines()).toEqual(["FATAL: data directory has wrong ownership"]);
  });

  it("the chevron turns while open", async () => {
    const card = renderCard("STARTING");
    const chevron = () => document.querySelector(".log-chevron");
    expect(chevron()).toHaveClass("log-chevron-open");
    toggle(card.title);
    expect(chevron()).not.toHaveClass("log-chevron-open");
  });

  it("a phase change stops the running sequence", async () => {
    const card = renderCard("STARTING");
    await advance(350);
    card.setPhase("ERROR", "");
    await advance(2000);
    expect(shownLines()).toEqual(START_LINES.postgres.slice(0, 1));
  });
});

describe("the toggle's controlled box", () => {
  it.each([
    ["RUNNING", null, false],
    ["ERROR", "", false],
    ["ERROR", "could not bind port 5432", true],
    ["STOPPED", null, false],
  ] as const)("in %s (error %j) points only at a box in the document", (phase, error, boxShown) => {
    renderCard(phase, error);
    for (const _ of [0, 1]) {
      const toggleButton = screen.getByRole("button", { name: /registro de PostgreSQL$/ });
      const controlled = toggleButton.getAttribute("aria-controls");
      const box = document.querySelector(".log-box");
      expect(box !== null).toBe(boxShown && isOpen("PostgreSQL"));
      if (box) expect(controlled).toBe(box.id);
      else expect(controlled).toBeNull();
      toggle("PostgreSQL");
    }
  });
});
