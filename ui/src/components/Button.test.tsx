import { fireEvent, render, screen } from "@testing-library/react";
import { describe, expect, it, vi } from "vitest";
import { Button } from "./Button";

describe("Button", () => {
  it("never submits the form it sits in and keeps its own attributes", () => {
    const onSubmit = vi.fn((e: Event) => e.preventDefault());
    render(
      <form onSubmit={(e) => onSubmit(e.nativeEvent)}>
        <Button variant="primary" aria-describedby="x">
          Iniciar
        </Button>
      </form>,
    );
    const button = screen.getByRole("button", { name: "Iniciar" });
    expect(button).toHaveAttribute("aria-describedby", "x");
    fireEvent.click(button);
    expect(onSubmit).not.toHaveBeenCalled();
  });
});
