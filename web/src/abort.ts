// Abort signals with a time limit. Written out rather than AbortSignal.any/timeout so that the
// timer can be cleared as soon as the work is done and older webviews behave the same.

export interface TimedSignal {
  readonly signal: AbortSignal;
  /** Clears the timer and the link to the parent; call when the work has ended. */
  done(): void;
}

export function timedSignal(ms: number, parent?: AbortSignal): TimedSignal {
  const controller = new AbortController();
  const abort = () => controller.abort();
  const timer = setTimeout(abort, ms);
  if (parent?.aborted) controller.abort();
  else parent?.addEventListener("abort", abort, { once: true });
  return {
    signal: controller.signal,
    done() {
      clearTimeout(timer);
      parent?.removeEventListener("abort", abort);
    },
  };
}

/** Runs work with a signal that aborts after `ms` (or with the parent), then clears the timer. */
export async function withTimeLimit<T>(ms: number, work: (signal: AbortSignal) => Promise<T>, parent?: AbortSignal): Promise<T> {
  const timed = timedSignal(ms, parent);
  try {
    return await work(timed.signal);
  } finally {
    timed.done();
  }
}
