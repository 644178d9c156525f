import { useLayoutEffect, useRef } from "react";
import "./ProgressBar.css";

export interface ProgressBarProps {
  phase: string;
  percent: number | null;
}

/** A labelled progress bar; without a percentage the indicator slides across without end. */
export function ProgressBar({ phase, percent }: ProgressBarProps) {
  const indicator = useRef<HTMLDivElement>(null);
  const measured = typeof percent === "number" && Number.isFinite(percent);

  // The page's content policy refuses inline style attributes; the width goes through the CSSOM.
  useLayoutEffect(() => {
    if (!indicator.current) return;
    indicator.current.style.width = measured ? `${Math.min(100, Math.max(0, percent))}%` : "";
  }, [measured, percent]);

  return (
    <div className="progress">
      <p className="progress-phase">
        {phase}
        {measured && ` ${percent}%`}
      </p>
      <div
        className="progress-track"
        role="progressbar"
        aria-label="Progreso"
        aria-valuemin={0}
        aria-valuemax={100}
        aria-valuenow={measured ? percent : undefined}
      >
        <div
          ref={indicator}
          className={measured ? "progress-indicator" : "progress-indicator animate-indeterminate"}
        />
      </div>
    </div>
  );
}
