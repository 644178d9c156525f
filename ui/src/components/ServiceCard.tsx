// One service's card: its phase as a badge and, under a toggle, its error or a short run of fixed
// log lines that appear one by one while the service starts or stops, as a sign of progress.

import { useEffect, useId, useState } from "react";
import { ChevronDown } from "lucide-react";
import type { ServicePhase } from "../hubClient";
import { Badge, type BadgeVariant } from "./Badge";
import { cardClass } from "./classes";
import { IconCircle, type IconComponent } from "./IconCircle";
import "./ServiceCard.css";

export type ServiceId = "postgres" | "minio" | "server";

export const LOG_LINE_MS = 350;

const PHASES: Record<ServicePhase, { label: string; variant: BadgeVariant }> = {
  STOPPED: { label: "Detenido", variant: "neutral" },
  STARTING: { label: "Iniciando…", variant: "warning" },
  RUNNING: { label: "En ejecución", variant: "success" },
  STOPPING: { label: "Deteniendo…", variant: "warning" },
  ERROR: { label: "Error", variant: "danger" },
};

export const START_LINES: Record<ServiceId, readonly string[]> = {
  postgres: [
    "LOG:  starting PostgreSQL 16.6 on x86_64-pc-windows",
    'LOG:  listening on IPv4 address "127.0.0.1", port 5432',
    "LOG:  database system is ready to accept connections",
  ],
  minio: [
    "API: http://127.0.0.1:9000",
    "Console: http://127.0.0.1:9001",
    "Status: 1 Online, 0 Offline.",
  ],
  server: [
    "Iniciando el servidor…",
    "Servicio web escuchando en el puerto 8080",
    "Servidor listo.",
  ],
};

export const STOP_LINES: Record<ServiceId, readonly string[]> = {
  postgres: ["LOG:  received fast shutdown request", "LOG:  database system is shut down"],
  minio: ["Shutting down MinIO…", "MinIO instance stopped."],
  server: ["Cerrando el servidor…", "Servidor detenido."],
};

const opensCard = (phase: ServicePhase) =>
  phase === "STARTING" || phase === "STOPPING" || phase === "ERROR";

function linesFor(id: ServiceId, phase: ServicePhase): readonly string[] | null {
  if (phase === "STARTING") return START_LINES[id];
  if (phase === "STOPPING") return STOP_LINES[id];
  return null;
}

export interface ServiceCardProps {
  id: ServiceId;
  icon: IconComponent;
  title: string;
  phase: ServicePhase;
  error?: string | null;
}

export function ServiceCard({ id, icon, title, phase, error }: ServiceCardProps) {
  const [open, setOpen] = useState(() => opensCard(phase));
  const [lastPhase, setLastPhase] = useState(phase);
  const [lines, setLines] = useState<readonly string[]>([]);
  const boxId = useId();

  // A phase change is handled while rendering, so the old lines never show beside the new phase.
  if (phase !== lastPhase) {
    setLastPhase(phase);
    if (opensCard(phase)) setOpen(true);
    if (linesFor(id, phase)) setLines([]);
  }

  useEffect(() => {
    const sequence = linesFor(id, phase);
    if (!sequence) return;
    let shown = 0;
    const beat = setInterval(() => {
      shown += 1;
      setLines(sequence.slice(0, shown));
      if (shown >= sequence.length) clearInterval(beat);
    }, LOG_LINE_MS);
    return () => clearInterval(beat);
  }, [id, phase]);

  const { label, variant } = PHASES[phase] ?? PHASES.ERROR;
  // An error without text leaves the lines already shown in place rather than an empty line.
  const boxLines = phase === "ERROR" && error ? [error] : lines;
  const boxShown = open && boxLines.length > 0;

  return (
    <section className={`${cardClass} service-card`}>
      <div className="service-card-head">
        <IconCircle icon={icon} />
        <h2 className="card-title">{title}</h2>
        <Badge variant={variant}>{label}</Badge>
        <button
          type="button"
          className="log-toggle"
          aria-label={`${open ? "Ocultar" : "Mostrar"} registro de ${title}`}
          aria-expanded={open}
          // Only a box that is in the document can be pointed at.
          aria-controls={boxShown ? boxId : undefined}
          onClick={() => setOpen((o) => !o)}
        >
          <ChevronDown
            aria-hidden
            className={open ? "log-chevron log-chevron-open" : "log-chevron"}
          />
        </button>
      </div>
      {boxShown && (
        <div id={boxId} className="log-box">
          {boxLines.map((line, i) => (
            <p key={i} className="log-line">
              {line}
            </p>
          ))}
        </div>
      )}
    </section>
  );
}
