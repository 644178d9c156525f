import { fireEvent, render, screen } from "@testing-library/react";
import { Archive } from "lucide-react";
import { describe, expect, it, vi } from "vitest";
import { Badge, Button, Modal, SectionCard } from "./blocks";

describe("building blocks", () => {
  it("the modal is a labelled modal dialog that neither Escape nor an outside press closes", () => {
    const onDone = vi.fn();
    render(
      <>
        <p>Detrás</p>
        <Modal title="Restablecer la contraseña" footer={<Button onClick={onDone}>Listo</Button>}>
          <p>Cuerpo</p>
        </Modal>
      </>,
    );
    const dialog = screen.getByRole("dialog", { name: "Restablecer la contraseña" });
    expect(dialog).toHaveAttribute("aria-modal", "true");
    fireEvent.keyDown(dialog, { key: "Escape" });
    fireEvent.mouseDown(dialog.parentElement!);
    fireEvent.click(dialog.parentElement!);
    expect(screen.getByRole("dialog")).toBeInTheDocument();
    fireEvent.click(screen.getByRole("button", { name: "Listo" }));
    expect(onDone).toHaveBeenCalledTimes(1);
  });

  it("a button never submits a form and keeps its own attributes", () => {
    const onSubmit = vi.fn((e: Event) => e.preventDefault());
    render(
      <form onSubmit={(e) => onSubmit(e.nativeEvent)}>
        <Button variant="primary" className="extra" aria-describedby="x">
          Iniciar
        </Button>
      </form>,
    );
    const button = screen.getByRole("button", { name: "Iniciar" });
    expect(button).toHaveClass("btn", "btn-primary", "extra");
    fireEvent.click(button);
    expect(onSubmit).not.toHaveBeenCalled();
  });

  it("defaults: outline button, neutral badge; a section card titles its content", () => {
    render(
      <SectionCard icon={Archive} title="Respaldos" badge={<Badge>Al día</Badge>}>
        <Button>Respaldar ahora</Button>
      </SectionCard>,
    );
    expect(screen.getByRole("heading", { level: 2, name: "Respaldos" })).toBeInTheDocument();
    expect(screen.getByText("Al día")).toHaveClass("badge", "badge-neutral");
    expect(screen.getByRole("button", { name: "Respaldar ahora" })).toHaveClass("btn-outline");
  });
});
