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

/**
 * Starts requests side by side under one signal that aborts after `ms` (or with the parent) and
 * answers as Promise.all does. The signal stays live until every request has settled: one that
 * is left running after another failed can still be cut off by the time limit or the parent.
 */
export function allWithTimeLimit<T extends readonly unknown[] | []>(
  ms: number,
  start: (signal: AbortSignal) => T,
  parent?: AbortSignal,
): Promise<{ -readonly [K in keyof T]: Awaited<T[K]> }> {
  const timed = timedSignal(ms, parent);
  let requests: T;
  try {
    requests = start(timed.signal);
  } catch (error) {
    timed.done();
    return Promise.reject(error);
  }
  void Promise.allSettled(requests).then(() => timed.done());
  return Promise.all(requests);
}

/** Waits for `promise`, or rejects with the signal's reason as soon as the signal aborts. */
export function unlessAborted<T>(promise: Promise<T>, signal?: AbortSignal): Promise<T> {
  if (!signal) return promise;
  if (signal.aborted) return Promise.reject(signal.reason as unknown);
  return new Promise<T>((resolve, reject) => {
    const abort = () => reject(signal.reason as unknown);
    signal.addEventListener("abort", abort, { once: true });
    promise.then(resolve, reject).finally(() => signal.removeEventListener("abort", abort));
  });
}
