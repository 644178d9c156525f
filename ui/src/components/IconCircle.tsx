import type { ComponentType } from "react";
import { classes } from "./classes";
import "./IconCircle.css";

/** An icon component, such as one of lucide-react's. */
export type IconComponent = ComponentType<{ className?: string; "aria-hidden"?: boolean }>;

/** An icon on a pale disc of the primary colour. */
export function IconCircle({
  icon: Icon,
  size = "md",
  className,
}: {
  icon: IconComponent;
  size?: "md" | "lg";
  className?: string;
}) {
  return (
    <span className={classes("icon-circle", `icon-circle-${size}`, className)}>
      <Icon aria-hidden />
    </span>
  );
}
