import "@testing-library/jest-dom/vitest";
import { cleanup } from "@testing-library/react";
import { options } from "preact";
import { afterEach } from "vitest";

// Effects normally wait for the next frame, which jsdom under fake timers never paints. Run them
// as soon as the render that asked for them is done, as the frame after it would.
options.requestAnimationFrame = (flush) => queueMicrotask(flush);

afterEach(() => {
  cleanup();
});
