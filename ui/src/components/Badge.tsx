import type { ReactNode } from "react";
import "./Badge.css";

export type BadgeVariant = "success" | "warning" | "danger" | "neutral";

export function Badge({
  variant = "neutral",
  children,
}: {
  variant?: BadgeVariant;
  children?: ReactNode;
}) {
  return <span className={`badge badge-${variant}`}>{children}</span>;
}
