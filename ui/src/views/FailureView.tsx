import { Button } from "../components/Button";
import "./FailureView.css";

/** The hub server did not start, or ended on its own: the way back is a restart. */
export function FailureView({ onRetry }: { onRetry: () => void }) {
  return (
    <main className="failure-view">
      <p role="alert" className="failure-text">
        Velmo Hub no pudo iniciar.
      </p>
      <Button variant="primary" onClick={onRetry}>
        Reintentar
      </Button>
    </main>
  );
}
