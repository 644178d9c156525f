import { createRoot } from "react-dom/client";
import { Dashboard } from "./Dashboard";

// The document's body already shows the starting view, so the first render changes nothing
// visible until the start-up gate has something to say.
createRoot(document.getElementById("root")!).render(<Dashboard />);
