import type { ButtonHTMLAttributes } from "react";
import { classes } from "./classes";
import "./Button.css";

export type ButtonVariant = "primary" | "outline";

export interface ButtonProps extends ButtonHTMLAttributes<HTMLButtonElement> {
  variant?: ButtonVariant;
}

/** A pill-shaped button that never submits a form. */
export function Button({ variant = "outline", className, ...buttonAttributes }: ButtonProps) {
  return (
    <button
      type="button"
      className={classes("btn", `btn-${variant}`, className)}
      {...buttonAttributes}
    />
  );
}
