// The page's one way to wait: a promise that settles after a time, on the page's own clock.

export const sleep = (ms: number) => new Promise<void>((resolve) => setTimeout(resolve, ms));
