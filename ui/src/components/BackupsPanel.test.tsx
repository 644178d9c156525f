import { fireEvent, render, screen, within } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { BackupsPanel } from "./BackupsPanel";
import {
  backupNow,
  configureBackup,
  getBackupStatus,
  inspectBackup,
  listBackups,
  restoreBackup,
  type BackupEntry,
  type BackupStatus,
} from "../hubClient";
import { advance } from "../testing/time";
import { deferred } from "../testing/deferred";
import { press } from "../testing/press";

vi.mock("../hubClient", () => ({
  getBackupStatus: vi.fn(),
  listBackups: vi.fn(),
  backupNow: vi.fn(),
  configureBackup: vi.fn(),
  inspectBackup: vi.fn(),
  restoreBackup: vi.fn(),
}));

const statusCall = vi.mocked(getBackupStatus);
const listCall = vi.mocked(listBackups);
const backupCall = vi.mocked(backupNow);
const configCall = vi.mocked(configureBackup);
const inspectCall = vi.mocked(inspectBackup);
const restoreCall = vi.mocked(restoreBackup);

const DEFAULT_DIR = "C:\\ProgramData\\VelmoHub\\backups";
const USB_DIR = "E:\\Respaldos";
const BACKUP_FILE = "E:\\Respaldos\\velmo-2025-03-05.zip";

function backupStatus(fields: Partial<BackupStatus> = {}): BackupStatus {
  return {
    destDir: DEFAULT_DIR,
    defaultDestDir: DEFAULT_DIR,
    nextScheduledRun: null,
    lastRun: null,
    progress: null,
    ...fields,
  };
}

function entry(fields: Partial<BackupEntry>): BackupEntry {
  return {
    path: BACKUP_FILE,
    createdAt: new Date(2025, 2, 5, 9, 7, 3).toISOString(),
    sizeBytes: 1048576,
    appVersion: "1.4.0",
    preRestoreSafety: false,
    status: "OK",
    ...fields,
  };
}

function requestError(message: string, code?: string) {
  return Object.assign(new Error(message), { code });
}

function renderPanel(props: { postgresRunning?: boolean } = {}) {
  const pickFolder = vi.fn<() => Promise<string | null>>().mockResolvedValue(USB_DIR);
  const pickBackupFile = vi.fn<() => Promise<string | null>>().mockResolvedValue(BACKUP_FILE);
  const onBusyChange = vi.fn();
  const onRestored = vi.fn();
  render(
    <BackupsPanel
      postgresRunning={props.postgresRunning ?? true}
      pickFolder={pickFolder}
      pickBackupFile={pickBackupFile}
      onBusyChange={onBusyChange}
      onRestored={onRestored}
    />,
  );
  return { pickFolder, pickBackupFile, onBusyChange, onRestored };
}

const panel = () => screen.getByRole("heading", { name: "Respaldos" }).closest("section")!;
const notices = () => [...document.querySelectorAll(".notice")].map((n) => n.textContent);

beforeEach(() => {
  vi.useFakeTimers();
  statusCall.mockReset().mockResolvedValue(backupStatus());
  listCall.mockReset().mockResolvedValue([]);
  backupCall.mockReset().mockResolvedValue({ status: "OK" });
  configCall.mockReset().mockResolvedValue(undefined);
  inspectCall.mockReset().mockResolvedValue({
    createdAt: new Date(2025, 2, 5, 9, 7, 3).toISOString(),
    appVersion: "1.4.0",
  });
  restoreCall.mockReset().mockResolvedValue(undefined);
});

afterEach(() => {
  vi.useRealTimers();
});

describe("BackupsPanel: what it shows", () => {
  it("shows Sin respaldos before the first refresh answers", async () => {
    statusCall.mockReturnValue(new Promise(() => undefined));
    renderPanel();
    await advance();
    expect(within(panel()).getByText("Sin respaldos")).toHaveClass("badge-neutral");
    expect(screen.queryByText("Carpeta automática")).toBeNull();
  });

  it.each([
    ["no last run", null, "Sin respaldos", "badge-neutral", []],
    ["a successful last run", { status: "OK" }, "Al día", "badge-success", []],
    [
      "a failed last run with a message",
      { status: "ERROR", errorMessage: "No hay espacio en el disco" },
      "Último falló",
      "badge-danger",
      ["No hay espacio en el disco"],
    ],
    [
      "a failed last run without a message",
      { status: "ERROR", errorMessage: null },
      "Último falló",
      "badge-danger",
      [],
    ],
  ])("badges %s", async (_, lastRun, badge, variant, shownNotices) => {
    statusCall.mockResolvedValue(backupStatus({ lastRun }));
    renderPanel();
    await advance();
    expect(within(panel()).getByText(badge)).toHaveClass(variant);
    expect(notices()).toEqual(shownNotices);
  });

  it("shows the automatic folder and the next run, or pendiente", async () => {
    statusCall.mockResolvedValue(
      backupStatus({ nextScheduledRun: new Date(2025, 11, 24, 3, 0, 0).toISOString() }),
    );
    renderPanel();
    await advance();
    expect(screen.getByText("Carpeta automática").nextElementSibling).toHaveTextContent(
      DEFAULT_DIR,
    );
    expect(screen.getByText("Próximo automático").nextElementSibling).toHaveTextContent(
      "24/12/2025, 3:00:00",
    );
  });

  it("shows pendiente when no automatic run is scheduled", async () => {
    renderPanel();
    await advance();
    expect(screen.getByText("Próximo automático").nextElementSibling).toHaveTextContent(
      "pendiente",
    );
  });

  it("lists the backups with their date, size, version, badges and restore buttons", async () => {
    listCall.mockResolvedValue([
      entry({ id: 1 }),
      entry({ id: 2, sizeBytes: 1572864, appVersion: null, preRestoreSafety: true }),
      entry({ id: 3, createdAt: "", status: "ERROR" }),
      entry({ id: 4, path: null }),
    ]);
    renderPanel();
    await advance();
    const rows = within(panel()).getAllByRole("listitem");
    expect(rows).toHaveLength(4);

    expect(rows[0]).toHaveTextContent("5/3/2025, 9:07:03");
    expect(within(rows[0]).getByText("1.0 MB · v1.4.0")).toBeInTheDocument();
    expect(within(rows[0]).getByRole("button", { name: "Restaurar" })).toBeEnabled();

    expect(within(rows[1]).getByText("1.5 MB")).toBeInTheDocument();
    expect(rows[1]).not.toHaveTextContent("·");
    expect(within(rows[1]).getByText("Antes de restaurar")).toHaveClass("badge-warning");

    expect(rows[2]).toHaveTextContent("fecha desconocida");
    expect(within(rows[2]).getByText("Dañado")).toHaveClass("badge-danger");
    expect(within(rows[2]).queryByRole("button")).toBeNull();

    expect(within(rows[3]).getByRole("button", { name: "Restaurar" })).toBeDisabled();
  });

  it("disables only the backup when PostgreSQL is not running, and says why", async () => {
    listCall.mockResolvedValue([entry({})]);
    renderPanel({ postgresRunning: false });
    await advance();
    expect(screen.getByRole("button", { name: "Respaldar ahora" })).toBeDisabled();
    expect(screen.getByText("Inicia los servicios para poder respaldar.")).toBeInTheDocument();
    expect(screen.getByRole("button", { name: "Restaurar desde archivo…" })).toBeEnabled();
    expect(screen.getByRole("button", { name: "Cambiar carpeta automática…" })).toBeEnabled();
    expect(screen.getByRole("button", { name: "Restaurar" })).toBeEnabled();
  });

  it("keeps the shown answers when either half of a refresh fails", async () => {
    listCall.mockResolvedValueOnce([entry({})]);
    renderPanel();
    await advance();
    statusCall.mockResolvedValue(backupStatus({ lastRun: { status: "OK" }, destDir: "D:\\otra" }));
    listCall.mockRejectedValue(requestError("request failed (500)"));
    await press("Cambiar carpeta automática…");
    expect(configCall).toHaveBeenCalledWith(USB_DIR);
    expect(screen.getByText("Sin respaldos")).toBeInTheDocument();
    expect(screen.getByText(DEFAULT_DIR)).toBeInTheDocument();
    expect(screen.getAllByRole("listitem")).toHaveLength(1);
    expect(notices()).toEqual([]);
  });

  it("shows a progress that the hub server reports while the panel runs nothing", async () => {
    statusCall.mockResolvedValueOnce(
      backupStatus({ progress: { phase: "Respaldo automático", percent: 40 } }),
    );
    renderPanel();
    await advance();
    expect(screen.getByText("Respaldo automático 40%")).toBeInTheDocument();
    const bar = screen.getByRole("progressbar", { name: "Progreso" });
    expect(bar).toHaveAttribute("aria-valuenow", "40");
    expect(bar.firstElementChild).not.toHaveClass("animate-indeterminate");
    expect((bar.firstElementChild as HTMLElement).style.width).toBe("40%");
    expect(screen.getByRole("button", { name: "Respaldar ahora" })).toBeEnabled();

    await press("Cambiar carpeta automática…");
    expect(screen.queryByRole("progressbar")).toBeNull();
  });
});

describe("BackupsPanel: backing up", () => {
  it.each([
    [
      "Esta máquina",
      null,
      DEFAULT_DIR,
      "Respaldo guardado en esta máquina. Copia el archivo a una USB: si el disco de esta PC falla, este respaldo se pierde con él.",
    ],
    ["USB o disco externo", USB_DIR, USB_DIR, "Respaldo guardado."],
    [
      "USB o disco externo",
      DEFAULT_DIR,
      DEFAULT_DIR,
      "Respaldo guardado en esta máquina. Copia el archivo a una USB: si el disco de esta PC falla, este respaldo se pierde con él.",
    ],
  ])(
    "backs up to %s (picked %s) and says where it went",
    async (option, picked, folder, message) => {
      const { pickFolder } = renderPanel();
      pickFolder.mockResolvedValue(picked);
      await advance();
      await press("Respaldar ahora");
      const dialog = screen.getByRole("dialog", { name: "¿Dónde guardar el respaldo?" });
      expect(within(dialog).getByText("Recomendado")).toHaveClass("badge-success");
      expect(dialog).toHaveTextContent("Si el disco de esta PC falla, tus datos siguen a salvo.");
      expect(dialog).toHaveTextContent(DEFAULT_DIR);
      const refreshes = listCall.mock.calls.length;

      await press(new RegExp(option), dialog);
      expect(backupCall).toHaveBeenCalledWith(folder);
      expect(screen.queryByRole("dialog")).toBeNull();
      expect(screen.getByText(message)).toBeInTheDocument();
      expect(listCall.mock.calls.length).toBe(refreshes + 1);
    },
  );

  it("leaves the destination dialog open when the folder picker is cancelled", async () => {
    const { pickFolder } = renderPanel();
    pickFolder.mockResolvedValue(null);
    await advance();
    await press("Respaldar ahora");
    await press(/USB o disco externo/);
    expect(screen.getByRole("dialog", { name: "¿Dónde guardar el respaldo?" })).toBeInTheDocument();
    expect(backupCall).not.toHaveBeenCalled();
    await press("Cancelar");
    expect(screen.queryByRole("dialog")).toBeNull();
  });

  it.each([
    [
      "reported as failed with a message",
      () => backupCall.mockResolvedValue({ status: "ERROR", errorMessage: "Disco lleno" }),
      "Disco lleno",
    ],
    [
      "reported as failed without a message",
      () => backupCall.mockResolvedValue({ status: "ERROR", errorMessage: null }),
      "El respaldo falló.",
    ],
    [
      "whose call fails",
      () => backupCall.mockRejectedValue(requestError("request failed (500)")),
      "request failed (500)",
    ],
  ])("shows a backup %s in a notice box and refreshes", async (_, arrange, message) => {
    arrange();
    renderPanel();
    await advance();
    await press("Respaldar ahora");
    statusCall.mockResolvedValue(
      backupStatus({ lastRun: { status: "ERROR", errorMessage: null } }),
    );
    await press(/Esta máquina/);
    expect(notices()).toEqual([message]);
    expect(screen.getByText("Último falló")).toBeInTheDocument();
    expect(screen.queryByText(/Respaldo guardado/)).toBeNull();
  });

  it("polls the backup status every 600 ms while it runs and drops a late answer", async () => {
    listCall.mockResolvedValue([entry({})]);
    renderPanel();
    await advance();
    const running = deferred<{ status: string }>();
    backupCall.mockReturnValue(running.promise);
    statusCall
      .mockClear()
      .mockResolvedValue(
        backupStatus({ progress: { phase: "Copiando la base de datos", percent: 30 } }),
      );

    await press("Respaldar ahora");
    await press(/Esta máquina/);
    expect(statusCall).toHaveBeenCalledTimes(1);
    expect(screen.getByText("Copiando la base de datos 30%")).toBeInTheDocument();
    for (const name of [
      "Respaldar ahora",
      "Restaurar desde archivo…",
      "Cambiar carpeta automática…",
      "Restaurar",
    ]) {
      expect(screen.getByRole("button", { name })).toBeDisabled();
    }

    const late = deferred<BackupStatus>();
    statusCall.mockReturnValueOnce(late.promise);
    await advance(600);
    expect(statusCall).toHaveBeenCalledTimes(2);

    statusCall.mockResolvedValue(backupStatus({ lastRun: { status: "OK" } }));
    running.resolve({ status: "OK" });
    await advance();
    expect(screen.queryByRole("progressbar")).toBeNull();
    expect(screen.getByText("Al día")).toBeInTheDocument();

    late.resolve(backupStatus({ progress: { phase: "Copiando la base de datos", percent: 90 } }));
    await advance(3000);
    expect(screen.queryByRole("progressbar")).toBeNull();
    expect(screen.getByText("Al día")).toBeInTheDocument();
    // The poll stopped with the backup; only the final refresh asked again.
    expect(statusCall).toHaveBeenCalledTimes(3);
  });

  it("shows the preparing phase with a sliding bar until the hub server reports one", async () => {
    renderPanel();
    await advance();
    backupCall.mockReturnValue(new Promise(() => undefined));
    await press("Respaldar ahora");
    await press(/Esta máquina/);
    expect(screen.getByText("Preparando el respaldo…")).toBeInTheDocument();
    const bar = screen.getByRole("progressbar", { name: "Progreso" });
    expect(bar).not.toHaveAttribute("aria-valuenow");
    expect(bar).toHaveAttribute("aria-valuemin", "0");
    expect(bar).toHaveAttribute("aria-valuemax", "100");
    expect(bar.firstElementChild).toHaveClass("animate-indeterminate");
  });
});

describe("BackupsPanel: the automatic folder", () => {
  it("does nothing when the picker is cancelled", async () => {
    const { pickFolder } = renderPanel();
    pickFolder.mockResolvedValue(null);
    await advance();
    await press("Cambiar carpeta automática…");
    expect(configCall).not.toHaveBeenCalled();
  });

  it("shows a failed change and does not refresh", async () => {
    renderPanel();
    await advance();
    configCall.mockRejectedValue(requestError("La carpeta no existe"));
    const refreshes = statusCall.mock.calls.length;
    await press("Cambiar carpeta automática…");
    expect(notices()).toEqual(["La carpeta no existe"]);
    expect(statusCall.mock.calls.length).toBe(refreshes);
  });
});

describe("BackupsPanel: restoring", () => {
  it("restores a listed backup after confirmation, with the control panel busy meanwhile", async () => {
    listCall.mockResolvedValue([entry({})]);
    const { onBusyChange, onRestored } = renderPanel();
    await advance();
    await press("Restaurar");
    expect(inspectCall).toHaveBeenCalledWith(BACKUP_FILE);
    const dialog = screen.getByRole("dialog", { name: "Restaurar respaldo" });
    expect(dialog).toHaveTextContent("Respaldo del 5/3/2025, 9:07:03 (Velmo 1.4.0).");
    expect(within(dialog).getByText("5/3/2025, 9:07:03").tagName).toBe("STRONG");
    expect(dialog).toHaveTextContent(
      "Esto reemplaza todos los datos actuales (pedidos, cuentas, configuración e imágenes) por los del respaldo. Antes se guardará una copia de los datos actuales.",
    );

    const running = deferred<void>();
    restoreCall.mockReturnValue(running.promise);
    await press("Sí, restaurar");
    expect(restoreCall).toHaveBeenCalledWith(BACKUP_FILE, false);
    expect(onBusyChange).toHaveBeenLastCalledWith(true);
    expect(
      screen.getByText("Restaurando… no cierres Velmo Hub hasta que termine."),
    ).toBeInTheDocument();
    expect(screen.getByText("Preparando la restauración…")).toBeInTheDocument();
    expect(screen.getByRole("progressbar")).toBeInTheDocument();

    running.resolve();
    await advance();
    expect(
      screen.getByText(
        "Restauración completada. Velmo Hub se está reiniciando con los datos del respaldo.",
      ),
    ).toBeInTheDocument();
    expect(onRestored).toHaveBeenCalledTimes(1);
    expect(onBusyChange).toHaveBeenLastCalledWith(false);
    expect(screen.queryByText(/Restaurando…/)).toBeNull();
  });

  it("offers a restore without the safety copy for the same path when the copy fails", async () => {
    const { onBusyChange, onRestored } = renderPanel();
    inspectCall.mockResolvedValue({ createdAt: new Date(2025, 0, 2, 8, 0, 0).toISOString() });
    await advance();
    await press("Restaurar desde archivo…");
    const confirm = screen.getByRole("dialog", { name: "Restaurar respaldo" });
    expect(confirm).toHaveTextContent("Respaldo del 2/1/2025, 8:00:00.");

    restoreCall.mockRejectedValueOnce(
      requestError("No se pudo copiar la base de datos actual", "BACKUP_SAFETY_FAILED"),
    );
    await press("Sí, restaurar");
    const failed = screen.getByRole("dialog", { name: "No se pudo guardar la copia previa" });
    expect(failed).toHaveTextContent("No se pudo copiar la base de datos actual");
    expect(failed).toHaveTextContent(
      "Si continúas, los datos actuales se perderán y no podrás volver atrás.",
    );
    expect(onBusyChange).toHaveBeenLastCalledWith(false);
    expect(onRestored).not.toHaveBeenCalled();
    expect(notices()).toEqual([]);

    await press("Restaurar sin copia previa");
    expect(restoreCall).toHaveBeenCalledTimes(2);
    expect(restoreCall).toHaveBeenLastCalledWith(BACKUP_FILE, true);
    expect(screen.queryByRole("dialog")).toBeNull();
    expect(onRestored).toHaveBeenCalledTimes(1);
  });

  it("shows any other restore failure in a notice box", async () => {
    listCall.mockResolvedValue([entry({})]);
    const { onRestored } = renderPanel();
    await advance();
    await press("Restaurar");
    restoreCall.mockRejectedValue(requestError("El archivo no es un respaldo válido", "BAD_FILE"));
    await press("Sí, restaurar");
    expect(screen.queryByRole("dialog")).toBeNull();
    expect(notices()).toEqual(["El archivo no es un respaldo válido"]);
    expect(onRestored).not.toHaveBeenCalled();
  });

  it("shows a failed inspection and opens no dialog", async () => {
    renderPanel();
    await advance();
    inspectCall.mockRejectedValue(requestError("No se pudo leer el respaldo"));
    await press("Restaurar desde archivo…");
    expect(screen.queryByRole("dialog")).toBeNull();
    expect(notices()).toEqual(["No se pudo leer el respaldo"]);
  });

  it("does nothing when the file picker is cancelled", async () => {
    const { pickBackupFile } = renderPanel();
    pickBackupFile.mockResolvedValue(null);
    await advance();
    await press("Restaurar desde archivo…");
    expect(inspectCall).not.toHaveBeenCalled();
    expect(screen.queryByRole("dialog")).toBeNull();
  });

  it("clears an earlier success message when a restore is prepared", async () => {
    listCall.mockResolvedValue([entry({})]);
    renderPanel();
    await advance();
    await press("Respaldar ahora");
    await press(/Esta máquina/);
    expect(screen.getByText(/Respaldo guardado/)).toBeInTheDocument();
    await press("Restaurar");
    expect(screen.queryByText(/Respaldo guardado/)).toBeNull();
  });
});

describe("BackupsPanel: what the hub server learns about the backups", () => {
  it("marks a file whose restore rehearsal passed as Verificado, and no other", async () => {
    listCall.mockResolvedValue([
      entry({ id: "a", verifiedAt: "2025-03-06T03:10:00Z" }),
      entry({ id: "b", verifiedAt: null, verifyError: "la base no se pudo leer" }),
      entry({ id: "c" }),
    ]);
    renderPanel();
    await advance();
    const rows = screen.getAllByRole("listitem");
    expect(within(rows[0]).getByText("Verificado")).toBeInTheDocument();
    expect(within(rows[1]).queryByText("Verificado")).toBeNull();
    expect(within(rows[2]).queryByText("Verificado")).toBeNull();
  });

  it.each([
    {
      what: "with its reason",
      errorMessage: "el archivo está incompleto",
      reason: "el archivo está incompleto",
    },
    { what: "without a reason", errorMessage: null, reason: "motivo desconocido" },
  ])("tells of a failed restore rehearsal $what", async ({ errorMessage, reason }) => {
    const createdAt = new Date(2025, 2, 5, 9, 7, 3).toISOString();
    statusCall.mockResolvedValue(
      backupStatus({
        rehearsal: { backupCreatedAt: createdAt, status: "ERROR", errorMessage, ranAt: createdAt },
      }),
    );
    renderPanel();
    await advance();
    expect(notices()).toEqual([
      `La prueba de restauración del respaldo del 5/3/2025, 9:07:03 falló: ${reason}. Haz un respaldo nuevo y revisa el disco.`,
    ]);
  });

  it("says nothing of a rehearsal that passed, or of none", async () => {
    const at = new Date(2025, 2, 5).toISOString();
    statusCall.mockResolvedValue(
      backupStatus({ rehearsal: { backupCreatedAt: at, status: "OK", ranAt: at } }),
    );
    renderPanel();
    await advance();
    expect(notices()).toEqual([]);
  });

  it("warns of little room in a backup folder and on the data disk", async () => {
    statusCall.mockResolvedValue(
      backupStatus({
        spaceWarnings: [
          { kind: "DEST_FOLDER", folder: "E:\\Respaldos", backupsLeft: 2 },
          { kind: "DATA_DISK", freeBytes: 1.5 * 1024 * 1048576 },
          { kind: "SOMETHING_NEW" } as never,
        ],
      }),
    );
    renderPanel();
    await advance();
    expect(notices()).toEqual([
      "Queda poco espacio en E:\\Respaldos: caben 2 respaldos más.",
      "Queda poco espacio en el disco de los datos (1.5 GB libres).",
    ]);
  });

  it.each([
    { what: "made elsewhere", madeHere: false, warned: true },
    { what: "made here", madeHere: true, warned: false },
    { what: "from an older hub server", madeHere: undefined, warned: false },
  ])("the restore confirmation of a backup $what", async ({ madeHere, warned }) => {
    inspectCall.mockResolvedValue({
      createdAt: new Date(2025, 2, 5, 9, 7, 3).toISOString(),
      appVersion: "1.4.0",
      madeHere,
    });
    renderPanel();
    await advance();
    await press("Restaurar desde archivo…");
    const dialog = screen.getByRole("dialog", { name: "Restaurar respaldo" });
    const warning =
      "Este respaldo no se hizo en este equipo. Restáuralo solo si sabes de dónde viene.";
    if (warned) expect(within(dialog).getByText(warning)).toBeInTheDocument();
    else expect(within(dialog).queryByText(warning)).toBeNull();
  });
});

describe("BackupsPanel: keyboard and screen readers", () => {
  const heading = () => screen.getByRole("heading", { name: "Respaldos" });

  it("puts focus on the section's heading when a dialog starts a backup", async () => {
    renderPanel();
    await advance();
    backupCall.mockReturnValue(new Promise(() => undefined));
    await press("Respaldar ahora");
    await press(/Esta máquina/);
    await advance(0);
    expect(screen.getByRole("button", { name: "Respaldar ahora" })).toBeDisabled();
    expect(document.activeElement).toBe(heading());
  });

  it("puts focus on the section's heading when a dialog starts a restore", async () => {
    listCall.mockResolvedValue([entry({})]);
    renderPanel();
    await advance();
    restoreCall.mockReturnValue(new Promise(() => undefined));
    await press("Restaurar");
    await press("Sí, restaurar");
    await advance(0);
    expect(screen.getByRole("button", { name: "Restaurar" })).toBeDisabled();
    expect(document.activeElement).toBe(heading());
  });

  it("gives focus back to the opener when the dialog is cancelled", async () => {
    renderPanel();
    await advance();
    await press("Respaldar ahora");
    await press("Cancelar");
    await advance(0);
    expect(document.activeElement).toBe(screen.getByRole("button", { name: "Respaldar ahora" }));
  });

  it("announces failures as an alert and the restore under way as a status", async () => {
    listCall.mockResolvedValue([entry({})]);
    renderPanel();
    await advance();
    const section = panel();
    const restoring = deferred<void>();
    restoreCall.mockReturnValue(restoring.promise);
    await press("Restaurar");
    await press("Sí, restaurar");
    expect(within(section).getByRole("status")).toHaveTextContent(
      "Restaurando… no cierres Velmo Hub hasta que termine.",
    );
    expect(within(section).getByRole("alert")).toBeEmptyDOMElement();
    restoring.reject(requestError("No se pudo leer el respaldo."));
    await advance();
    expect(within(section).getByRole("alert")).toHaveTextContent("No se pudo leer el respaldo.");
    expect(within(section).getByRole("status")).toBeEmptyDOMElement();

    restoreCall.mockResolvedValue(undefined);
    await press("Restaurar");
    await press("Sí, restaurar");
    expect(within(section).getByRole("status")).toHaveTextContent(
      "Restauración completada. Velmo Hub se está reiniciando con los datos del respaldo.",
    );
  });
});

describe("BackupsPanel: pickers", () => {
  it("opens one picker per press, in a sequence of presses", async () => {
    const { pickFolder, pickBackupFile } = renderPanel();
    await advance();
    const picked = deferred<string | null>();
    pickFolder.mockReturnValueOnce(picked.promise);
    const change = screen.getByRole("button", { name: "Cambiar carpeta automática…" });
    // A double press, both clicks before the panel has drawn again.
    fireEvent.click(change);
    fireEvent.click(change);
    await advance();
    expect(pickFolder).toHaveBeenCalledTimes(1);
    // While the picker is open every button of the panel waits for it.
    fireEvent.click(change);
    fireEvent.click(screen.getByRole("button", { name: "Restaurar desde archivo…" }));
    await advance();
    expect(pickFolder).toHaveBeenCalledTimes(1);
    expect(pickBackupFile).not.toHaveBeenCalled();
    expect(change).toBeDisabled();
    expect(screen.getByRole("button", { name: "Respaldar ahora" })).toBeDisabled();

    picked.resolve(null);
    await advance();
    expect(change).toBeEnabled();
    await press("Cambiar carpeta automática…");
    expect(pickFolder).toHaveBeenCalledTimes(2);
    await press("Restaurar desde archivo…");
    expect(pickBackupFile).toHaveBeenCalledTimes(1);
  });

  it("a change of the automatic folder leaves the success message shown", async () => {
    renderPanel();
    await advance();
    await press("Respaldar ahora");
    await press(/Esta máquina/);
    expect(screen.getByText(/Respaldo guardado en esta máquina/)).toBeInTheDocument();
    await press("Cambiar carpeta automática…");
    expect(configCall).toHaveBeenCalledWith(USB_DIR);
    expect(screen.getByText(/Respaldo guardado en esta máquina/)).toBeInTheDocument();
  });
});
