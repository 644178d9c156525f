import { render, screen } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import { describe, expect, it, vi } from "vitest";
import { CredentialsDialog } from "./CredentialsDialog";

const EMAIL = "admin@restaurante.local";
const PASSWORD = "Kx7-q2Lm-9wPz";

function renderDialog(reset = false) {
  const user = userEvent.setup();
  const onAcknowledge = vi.fn();
  render(
    <CredentialsDialog
      email={EMAIL}
      password={PASSWORD}
      onAcknowledge={onAcknowledge}
      reset={reset}
    />,
  );
  return { user, onAcknowledge };
}

describe("CredentialsDialog", () => {
  it("shows the first-run password with the email in bold and the first-run hint", () => {
    renderDialog();
    const dialog = screen.getByRole("dialog", { name: "Contraseña del administrador local" });
    const email = screen.getByText(EMAIL);
    expect(email.tagName).toBe("STRONG");
    expect(email.parentElement).toHaveTextContent(
      `Esta es la contraseña del administrador local (${EMAIL}). Se generó en esta máquina y ` +
        "nunca se guarda en un archivo — solo se muestra aquí, una vez.",
    );
    expect(screen.getByText(PASSWORD)).toBeInTheDocument();
    expect(dialog).toHaveTextContent(
      "Guárdala ahora e inicia sesión con ella; puedes cambiarla después desde Configuración.",
    );
    expect(screen.getByRole("button", { name: "Copiar" })).toBeInTheDocument();
  });

  it("shows the reset title and hint in reset mode", () => {
    renderDialog(true);
    const dialog = screen.getByRole("dialog", { name: "Nueva contraseña del administrador" });
    expect(dialog).toHaveTextContent(
      "La contraseña anterior ya no funciona. Inicia sesión con esta; Velmo te pedirá elegir una nueva.",
    );
    expect(dialog).not.toHaveTextContent("desde Configuración");
  });

  it("closes only through Continuar and Sí, ya la guardé, running the action once at the end", async () => {
    const { user, onAcknowledge } = renderDialog();

    await user.click(screen.getByRole("button", { name: "Continuar" }));
    expect(
      screen.getByText(
        'Esta contraseña no se puede volver a mostrar. Si no la guardaste, ciérralo con "Volver" y cópiala primero.',
      ),
    ).toBeInTheDocument();
    expect(screen.queryByText(PASSWORD)).not.toBeInTheDocument();

    await user.click(screen.getByRole("button", { name: "Volver" }));
    expect(screen.getByText(PASSWORD)).toBeInTheDocument();

    await user.click(screen.getByRole("button", { name: "Continuar" }));
    expect(onAcknowledge).not.toHaveBeenCalled();
    await user.click(screen.getByRole("button", { name: "Sí, ya la guardé" }));
    expect(onAcknowledge).toHaveBeenCalledTimes(1);
  });

  it("copies the password and keeps showing Copiada after going to step two and back", async () => {
    const { user } = renderDialog();
    await user.click(screen.getByRole("button", { name: "Copiar" }));
    expect(await navigator.clipboard.readText()).toBe(PASSWORD);
    expect(screen.getByRole("button", { name: "Copiada" })).toBeInTheDocument();

    await user.click(screen.getByRole("button", { name: "Continuar" }));
    await user.click(screen.getByRole("button", { name: "Volver" }));
    expect(screen.getByRole("button", { name: "Copiada" })).toBeInTheDocument();
  });

  it("keeps Copiar when the clipboard refuses", async () => {
    const { user } = renderDialog();
    const writeText = vi
      .spyOn(navigator.clipboard, "writeText")
      .mockRejectedValue(new Error("denied"));
    await user.click(screen.getByRole("button", { name: "Copiar" }));
    expect(writeText).toHaveBeenCalledWith(PASSWORD);
    expect(screen.getByRole("button", { name: "Copiar" })).toBeInTheDocument();
    expect(screen.queryByRole("button", { name: "Copiada" })).not.toBeInTheDocument();
  });

  it("selects the whole password with one click", async () => {
    const { user } = renderDialog();
    await user.click(screen.getByText(PASSWORD));
    expect(window.getSelection()?.toString()).toBe(PASSWORD);
  });
});
