// The dashboard's root: the starting view, the failure view, or the control panel, as the
// start-up gate and the control panel's state decide.

import { useControlPanel } from "./controlPanel";
import { ControlPanelView } from "./views/ControlPanelView";
import { FailureView } from "./views/FailureView";
import { StartingView } from "./views/StartingView";

export { pickBackupFile, pickBackupFolder } from "./pickers";

export function Dashboard() {
  const panel = useControlPanel();

  if (panel.pageState === "starting") return <StartingView />;
  if (panel.pageState === "timeout" || panel.pageState === "crashed") {
    return <FailureView onRetry={() => void panel.retry()} />;
  }
  return <ControlPanelView panel={panel} />;
}
