// The modal dialog, with the page's stack of open dialogs: only the top one takes part, and
// everything else in the document is inert while it is open.

import { useId, useLayoutEffect, useRef, type KeyboardEvent, type ReactNode } from "react";
import { createPortal } from "react-dom";
import "./Modal.css";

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

/** Whether focus can be given back to an element: still in the document and not disabled. */
function canTakeFocus(element: HTMLElement | null): element is HTMLElement {
  return (
    element !== null &&
    element !== document.body &&
    element.isConnected &&
    !(element as HTMLButtonElement).disabled &&
    !element.closest("[inert]")
  );
}

/**
 * Where focus goes when the opener cannot take it back (the action the dialog started has
 * disabled it, or it is gone): the heading of the opener's section, else the status line of the
 * opener's block. Found when the dialog opens, while the opener is still in the document.
 */
function stableTargetFor(opener: HTMLElement | null): HTMLElement | null {
  const home = opener?.closest<HTMLElement>("section, [data-focus-home]");
  const target = home?.querySelector<HTMLElement>("h2, [role='status']") ?? null;
  if (target && !target.hasAttribute("tabindex")) target.tabIndex = -1;
  return target;
}

function giveFocusBack(opener: HTMLElement | null, fallback: HTMLElement | null) {
  if (openDialogs.length > 0) return;
  if (canTakeFocus(opener)) opener.focus();
  else if (fallback?.isConnected) fallback.focus();
}

/**
 * A modal dialog over the whole window. It has no close control of its own and ignores the
 * Escape key and presses outside the panel: only the actions in its footer end it, so a
 * password shown once cannot be dismissed by accident.
 *
 * It is drawn at the end of the document, so that no container's colours or stacking reach it.
 * While it is open, focus stays inside it: it starts on the first footer action, Tab and
 * Shift+Tab go round the panel, and everything behind it is inert. When it closes, focus goes
 * back to the control that had it before, or, when that control has been disabled or removed by
 * what the dialog started, to a stable place near it.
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
    const fallback = stableTargetFor(opener);
    openDialogs.push(element);
    updateInert();
    return () => {
      openDialogs.splice(openDialogs.indexOf(element), 1);
      updateInert();
      giveFocusBack(opener, fallback);
      // The action that closed the dialog may disable its opener in a render that follows this
      // one (a busy flag held by the control panel): look again once that has happened.
      setTimeout(() => {
        const at = document.activeElement;
        if (at === null || at === document.body || (at === opener && !canTakeFocus(opener))) {
          giveFocusBack(opener, fallback);
        }
      }, 0);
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
