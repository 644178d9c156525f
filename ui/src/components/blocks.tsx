// The building blocks that the control panel and its cards and dialogs are made of. All their
// looks live in theme.css; these components only pick classes.

import {
  useId,
  useLayoutEffect,
  useRef,
  type ButtonHTMLAttributes,
  type ComponentType,
  type KeyboardEvent,
  type ReactNode,
} from "react";
import { createPortal } from "react-dom";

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

// Open dialogs, the most recent last. Only the top one takes part: everything else in the
// document, lower dialogs included, is inert while it is open.
const openDialogs: HTMLElement[] = [];
const madeInert = new Set<Element>();

function updateInert() {
  const top = openDialogs[openDialogs.length - 1];
  for (const element of madeInert) element.removeAttribute("inert");
  madeInert.clear();
  if (!top) return;
  for (const element of Array.from(document.body.children)) {
    if (element === top || element.hasAttribute("inert")) continue;
    element.setAttribute("inert", "");
    madeInert.add(element);
  }
}

const FOCUSABLE =
  'button:not(:disabled), [href], input:not(:disabled), select:not(:disabled), textarea:not(:disabled), [tabindex]:not([tabindex="-1"])';

/**
 * A modal dialog over the whole window. It has no close control of its own and ignores the
 * Escape key and presses outside the panel: only the actions in its footer end it, so a
 * password shown once cannot be dismissed by accident.
 *
 * It is drawn at the end of the document, so that no container's colours or stacking reach it.
 * While it is open, focus stays inside it: it starts on the first footer action, Tab and
 * Shift+Tab go round the panel, and everything behind it is inert. When it closes, focus goes
 * back to the control that had it before.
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
  const backdrop = useRef<HTMLDivElement>(null);
  const panel = useRef<HTMLDivElement>(null);
  const footerBox = useRef<HTMLDivElement>(null);

  useLayoutEffect(() => {
    const element = backdrop.current!;
    const opener = document.activeElement instanceof HTMLElement ? document.activeElement : null;
    openDialogs.push(element);
    updateInert();
    return () => {
      openDialogs.splice(openDialogs.indexOf(element), 1);
      updateInert();
      if (opener && opener !== document.body && opener.isConnected) opener.focus();
    };
  }, []);

  // On opening, and whenever the focused control inside goes away (a step of the dialog changes
  // its actions, or a pressed action is disabled), focus returns into the panel.
  useLayoutEffect(() => {
    const box = panel.current!;
    if (openDialogs[openDialogs.length - 1] !== backdrop.current) return;
    if (box.contains(document.activeElement)) return;
    const first = footerBox.current?.querySelector<HTMLElement>("button:not(:disabled)");
    (first ?? box).focus();
  });

  function keepTabInside(event: KeyboardEvent<HTMLDivElement>) {
    if (event.key !== "Tab") return;
    const box = panel.current!;
    const stops = Array.from(box.querySelectorAll<HTMLElement>(FOCUSABLE));
    if (stops.length === 0) {
      event.preventDefault();
      box.focus();
      return;
    }
    const first = stops[0];
    const last = stops[stops.length - 1];
    const at = document.activeElement;
    if (event.shiftKey && (at === first || at === box)) {
      event.preventDefault();
      last.focus();
    } else if (!event.shiftKey && (at === last || at === box)) {
      event.preventDefault();
      first.focus();
    }
  }

  return createPortal(
    <div
      ref={backdrop}
      className="modal-backdrop"
      // A press outside the panel neither closes the dialog nor takes the focus out of it.
      onMouseDown={(event) => event.target === event.currentTarget && event.preventDefault()}
    >
      <div
        ref={panel}
        className="modal-panel"
        role="dialog"
        aria-modal="true"
        aria-labelledby={titleId}
        tabIndex={-1}
        onKeyDown={keepTabInside}
      >
        <h2 id={titleId} className="modal-title">
          {title}
        </h2>
        <div className="modal-body">{children}</div>
        {footer !== undefined && footer !== null && (
          <div ref={footerBox} className="modal-footer">
            {footer}
          </div>
        )}
      </div>
    </div>,
    document.body,
  );
}
