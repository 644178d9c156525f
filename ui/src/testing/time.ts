// Moves the faked clock. Renders and effects are queued as microtasks, and the async clock lets
// every microtask run between timers, so the page advances exactly as it would in real time: a
// render due at 200 ms happens at 200 ms, not when the whole step is over.

import { vi } from "vitest";

export async function advance(ms = 0): Promise<void> {
  await vi.advanceTimersByTimeAsync(ms);
}
