import { render, screen, within } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import { beforeEach, describe, expect, it, vi } from "vitest";
import { PasswordReset } from "./PasswordReset";
import { ackFirstRunCredentials, resetAdminPassword } from "../hubClient";
import { deferred } from "../testing/deferred";

vi.mock("../hubClient", () => ({
  resetAdminPassword: vi.fn(),
  ackFirstRunCredentials: vi.fn(),
}));

const reset = vi.mocked(resetAdminPassword);

function requestError(message: string, code?: string) {
  return Object.assign(new Error(message), { code });
}

async function openConfirmation() {
  const user = userEvent.setup();
  render(<PasswordReset disabled={false} />);
  await user.click(screen.getByRole("button", { name: "Restablecer contraseña" }));
  return user;
}

describe("PasswordReset", () => {
  beforeEach(() => {
    reset.mockReset();
    vi.mocked(ackFirstRunCredentials).mockReset();
  });

  it("is disabled as the control panel says", () => {
    render(<PasswordReset disabled />);
    expect(screen.getByRole("button", { name: "Restablecer contraseña" })).toBeDisabled();
  });

  it("resets after confirmation and shows the new password once, sending nothing on close", async () => {
    const answer = deferred<{ email: string; password: string }>();
    reset.mockReturnValue(answer.promise);
    const user = await openConfirmation();

    const confirmation = screen.getByRole("dialog", {
      name: "Restablecer la contraseña del administrador",
    });
    expect(confirmation).toHaveTextContent(
      "Se generará una contraseña temporal nueva para el administrador del restaurante. La actual dejará de funcionar y se cerrarán sus sesiones abiertas.",
    );
    await user.click(within(confirmation).getByRole("button", { name: "Restablecer" }));
    expect(reset).toHaveBeenCalledTimes(1);
    expect(within(confirmation).getByRole("button", { name: "Restableciendo…" })).toBeDisabled();
    expect(within(confirmation).getByRole("button", { name: "Cancelar" })).toBeDisabled();

    answer.resolve({ email: "dueno@local", password: "N3w-pass" });
    const credentials = await screen.findByRole("dialog", {
      name: "Nueva contraseña del administrador",
    });
    expect(screen.queryByRole("dialog", { name: /Restablecer la contraseña/ })).toBeNull();
    expect(within(credentials).getByText("N3w-pass")).toBeInTheDocument();
    expect(within(credentials).getByText("dueno@local").tagName).toBe("STRONG");

    await user.click(screen.getByRole("button", { name: "Continuar" }));
    await user.click(screen.getByRole("button", { name: "Sí, ya la guardé" }));
    expect(screen.queryByRole("dialog")).toBeNull();
    expect(ackFirstRunCredentials).not.toHaveBeenCalled();
    expect(reset).toHaveBeenCalledTimes(1);
  });

  it.each([
    ["the hub server's message", requestError("No autorizado"), "No autorizado"],
    ["the transport's message", new TypeError("Failed to fetch"), "Failed to fetch"],
    ["a failure without a message", requestError(""), "No se pudo restablecer la contraseña."],
    ["a bare refusal text from the shell", "sin token", "sin token"],
    ["a value that is no text", undefined, "No se pudo restablecer la contraseña."],
  ])("keeps the confirmation open with %s", async (_, failure, shown) => {
    reset.mockRejectedValue(failure);
    const user = await openConfirmation();
    await user.click(screen.getByRole("button", { name: "Restablecer" }));
    expect(await screen.findByText(shown)).toBeInTheDocument();
    expect(screen.getByRole("button", { name: "Restablecer" })).toBeEnabled();
    expect(screen.getByRole("dialog")).toHaveAccessibleName(
      "Restablecer la contraseña del administrador",
    );
  });

  it("forgets the error when cancelled and opened again", async () => {
    reset.mockRejectedValue(requestError("El servidor no responde"));
    const user = await openConfirmation();
    await user.click(screen.getByRole("button", { name: "Restablecer" }));
    await screen.findByText("El servidor no responde");

    await user.click(screen.getByRole("button", { name: "Cancelar" }));
    expect(screen.queryByRole("dialog")).toBeNull();
    await user.click(screen.getByRole("button", { name: "Restablecer contraseña" }));
    expect(screen.getByRole("dialog")).toBeInTheDocument();
    expect(screen.queryByText("El servidor no responde")).toBeNull();
  });

  it.each([
    ["without a password", { email: "dueno@local", password: null }],
    ["with an empty password", { email: "dueno@local", password: "" }],
    ["without an email", { email: "", password: "abc" }],
  ])("closes the confirmation and shows no credentials for an answer %s", async (_, answer) => {
    reset.mockResolvedValue(answer as never);
    const user = await openConfirmation();
    await user.click(screen.getByRole("button", { name: "Restablecer" }));
    await vi.waitFor(() => expect(screen.queryByRole("dialog")).toBeNull());
    expect(screen.queryByText("abc")).toBeNull();
  });
});
