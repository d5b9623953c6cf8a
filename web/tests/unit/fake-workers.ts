// Channel-list workers in the test's own thread: messages go both ways a task later, cloned as
// the engine clones them, the transferred buffers detached from the sender. A worker may fail
// as real ones do: one that cannot start reports its error once and handles nothing; one that
// crashes midway reports its error at a piece and answers nothing from then on; one that hangs
// takes every piece and never answers.
import { type PieceAnswer, type PieceRequest, pieceWorker } from "../../src/channel-list";

/** "start", "hang", or the piece (counting from 1) at which the worker crashes. */
export type WorkerFault = "none" | "start" | "hang" | number;

// Taken before a test fakes the timers, so that messages still go a real task later.
const realSetTimeout = globalThis.setTimeout.bind(globalThis);

export class FakePieceWorker {
  onmessage: ((event: { data: PieceAnswer }) => void) | null = null;
  onerror: ((event: Event) => void) | null = null;
  terminated = false;
  /** Pieces the page sent it. */
  sent = 0;
  /** Whether it has reported its failure. */
  reported = false;
  private handled = 0;
  private dead = false;
  private readonly handle = pieceWorker((answer, transfer) => {
    const copy = structuredClone(answer, { transfer });
    realSetTimeout(() => this.terminated || this.onmessage?.({ data: copy }));
  });

  constructor(private readonly fault: WorkerFault = "none") {
    if (fault === "start") {
      this.dead = true;
      realSetTimeout(() => this.terminated || this.report());
    }
  }

  postMessage(request: PieceRequest, transfer: Transferable[] = []): void {
    const copy = structuredClone(request, { transfer });
    this.sent += 1;
    realSetTimeout(() => {
      if (this.terminated || this.dead) return;
      if ((this.handled += 1) === this.fault) {
        this.dead = true;
        this.report();
        return;
      }
      if (this.fault !== "hang") this.handle(copy);
    });
  }

  private report(): void {
    this.reported = true;
    this.onerror?.(new Event("error"));
  }

  terminate(): void {
    this.terminated = true;
  }
}

/** Waits, in real time, until `check` holds; fails after `ms`. */
export async function until(check: () => boolean, ms = 20_000): Promise<void> {
  const deadline = performance.now() + ms;
  while (!check()) {
    if (performance.now() > deadline) throw new Error(`not so within ${ms} ms: ${check.toString()}`);
    await new Promise((resolve) => realSetTimeout(resolve));
  }
}
