// The building blocks that the control panel and its cards and dialogs are made of. All their
// looks live in theme.css; these components only pick classes.

import { useId, type ButtonHTMLAttributes, type ComponentType, type ReactNode } from "react";

/** The card look (rounded, bordered, shadowed) as a class name, for containers of any kind. */
export const cardClass = "card";

/** An icon component, such as one of lucide-react's. */
export type IconComponent = ComponentType<{ className?: string; "aria-hidden"?: boolean }>;

function classes(...names: (string | false | null | undefined)[]): string {
  return names.filter(Boolean).join(" ");
}

export type ButtonVariant = "primary" | "outline";

export interface ButtonProps extends ButtonHTMLAttributes<HTMLButtonElement> {
  variant?: ButtonVariant;
}

export function Button({ variant = "outline", className, ...buttonAttributes }: ButtonProps) {
  return (
    <button
      type="button"
      className={classes("btn", `btn-${variant}`, className)}
      {...buttonAttributes}
    />
  );
}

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

export function SectionCard({
  icon,
  title,
  badge,
  children,
  className,
}: {
  icon: IconComponent;
  title: ReactNode;
  badge?: ReactNode;
  children?: ReactNode;
  className?: string;
}) {
  return (
    <section className={classes(cardClass, "section-card", className)}>
      <div className="section-card-head">
        <IconCircle icon={icon} />
        <h2 className="card-title">{title}</h2>
        {badge}
      </div>
      {children}
    </section>
  );
}

/**
 * A modal dialog over the whole window. It has no close control of its own and ignores the
 * Escape key and presses outside the panel: only the actions in its footer end it, so a
 * password shown once cannot be dismissed by accident.
 */
export function Modal({
  title,
  children,
  footer,
}: {
  title: ReactNode;
  children?: ReactNode;
  footer?: ReactNode;
}) {
  const titleId = useId();
  return (
    <div className="modal-backdrop">
      <div className="modal-panel" role="dialog" aria-modal="true" aria-labelledby={titleId}>
        <h2 id={titleId} className="modal-title">
          {title}
        </h2>
        <div className="modal-body">{children}</div>
        {footer !== undefined && footer !== null && <div className="modal-footer">{footer}</div>}
      </div>
    </div>
  );
}
