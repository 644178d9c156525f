// Presses a button as a user would: focus moves to it, then the click. Clicks go through
// fireEvent, since user-event waits on timers that these tests fake and drive by hand.

import { fireEvent, within } from "@testing-library/react";
import { advance } from "./time";

export async function press(name: string | RegExp, scope: HTMLElement = document.body) {
  const button = within(scope).getByRole("button", { name });
  button.focus();
  fireEvent.click(button);
  await advance();
}
