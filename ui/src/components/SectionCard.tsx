import type { ReactNode } from "react";
import { IconCircle, type IconComponent } from "./IconCircle";
import { cardClass, classes } from "./classes";
import "./SectionCard.css";

/**
 * A card with an icon, a level-2 title and an optional badge over its content. The title can take
 * focus from code (not from Tab): it is where focus goes when a dialog of the section started a
 * long action and the control that opened it has been disabled.
 */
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
        <h2 className="card-title" tabIndex={-1}>
          {title}
        </h2>
        {badge}
      </div>
      {children}
    </section>
  );
}
