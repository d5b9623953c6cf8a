// What the readers of saved recordings share: they feed the `saved` element through Media
// Source piece by piece from byte ranges of the local file protocol, keep a bounded stretch of
// media around the playing position and start reading anew where a seek lands. The element is
// never asked to seek by them: a seek while WebKitGTK's media stack is still starting can stay
// pending for ever, and asking again while one is pending can deadlock its web process.

/** Seconds of media kept ahead of and behind the playing position. */
export const AHEAD_SECONDS = 30;
export const BEHIND_SECONDS = 30;
/** Bytes asked for at once. */
export const PIECE_BYTES = 1 << 20;

export interface Read {
  bytes: Uint8Array;
  /** The whole file's size. */
  size: number;
}

/** Bytes [first, last] of the file, and its whole size. */
export async function readRange(url: string, first: number, last: number, signal: AbortSignal): Promise<Read> {
  const response = await fetch(url, { headers: { Range: `bytes=${first}-${last}` }, signal });
  if (response.status !== 206 && response.status !== 200) throw new Error(`read failed: ${response.status}`);
  const bytes = new Uint8Array(await response.arrayBuffer());
  const total = /\/(\d+)$/.exec(response.headers.get("Content-Range") ?? "");
  const size = total ? Number(total[1]) : bytes.length;
  // A server that ignores the range sends the whole file.
  return { bytes: response.status === 200 ? bytes.subarray(first, last + 1) : bytes, size };
}

function settled(buffer: SourceBuffer): Promise<void> {
  if (!buffer.updating) return Promise.resolve();
  return new Promise((resolve) => buffer.addEventListener("updateend", () => resolve(), { once: true }));
}

export async function append(buffer: SourceBuffer, bytes: Uint8Array | ArrayBuffer): Promise<void> {
  await settled(buffer);
  buffer.appendBuffer(bytes as ArrayBuffer);
  await settled(buffer);
}

export interface MediaFeed {
  /**
   * True once the element is fed; false when this file or webview cannot be played this way.
   * Rejects when the file cannot be read.
   */
  readonly ready: Promise<boolean>;
  destroy(): void;
}

/** Resolves with `promise`, or rejects once `signal` is aborted. */
function unless<T>(signal: AbortSignal, promise: Promise<T>): Promise<T> {
  return new Promise<T>((resolve, reject) => {
    if (signal.aborted) reject(new Error("stopped"));
    signal.addEventListener("abort", () => reject(new Error("stopped")), { once: true });
    promise.then(resolve, reject);
  });
}

/**
 * A feed's life: its stop signal, and the element's seeks and playing position as the reading
 * loop needs them. `feed` runs a reader's set-up; the feed exists at once, so that it can be
 * destroyed while it still reads the file's head.
 */
export class Feeding {
  readonly stop = new AbortController();
  destroyed = false;
  /** The element time a seek asked for that is not buffered, until the loop takes it. */
  seekTo: number | undefined;
  private reading: AbortController | undefined;
  private wake: (() => void) | undefined;
  private readonly cleanups: (() => void)[] = [];

  constructor(readonly video: HTMLVideoElement) {
    const onSeeking = () => {
      if (this.rangeAt(video.currentTime) >= 0) return;
      this.seekTo = video.currentTime;
      this.reading?.abort();
      this.nudge();
    };
    const nudge = () => this.nudge();
    video.addEventListener("seeking", onSeeking);
    video.addEventListener("timeupdate", nudge);
    this.onDestroy(() => {
      video.removeEventListener("seeking", onSeeking);
      video.removeEventListener("timeupdate", nudge);
    });
  }

  feed(start: (feeding: Feeding) => Promise<boolean>): MediaFeed {
    const ready = start(this).catch((error: unknown) => {
      if (this.destroyed) return false;
      throw error;
    });
    return { ready, destroy: () => this.destroy() };
  }

  onDestroy(cleanup: () => void): void {
    this.cleanups.push(cleanup);
  }

  destroy(): void {
    if (this.destroyed) return;
    this.destroyed = true;
    this.stop.abort();
    this.reading?.abort();
    this.nudge();
    for (const cleanup of this.cleanups) cleanup();
  }

  /**
   * Reads bytes [first, last]: undefined when a seek or the end of the feed abandoned the
   * read or came while it ran, since the bytes are then no longer wanted.
   */
  async read(url: string, first: number, last: number): Promise<Uint8Array | undefined> {
    this.reading = new AbortController();
    const abandoned = () => this.destroyed || this.seekTo !== undefined;
    try {
      const { bytes } = await readRange(url, first, last, AbortSignal.any([this.stop.signal, this.reading.signal]));
      return abandoned() ? undefined : bytes;
    } catch (error) {
      if (abandoned()) return undefined;
      throw error;
    }
  }

  /** Waits for the playing position to move, a seek, the end of the feed or a second. */
  rest(): Promise<void> {
    return new Promise<void>((resolve) => {
      this.wake = resolve;
      setTimeout(resolve, 1000);
    });
  }

  private nudge(): void {
    this.wake?.();
  }

  /** The index of the buffered range holding `time`, or -1. */
  rangeAt(time: number): number {
    const buffered = this.video.buffered;
    for (let i = 0; i < buffered.length; i++) {
      if (time >= buffered.start(i) - 0.1 && time < buffered.end(i)) return i;
    }
    return -1;
  }

  /** Seconds buffered ahead of the playing position. */
  ahead(): number {
    const i = this.rangeAt(this.video.currentTime);
    return i < 0 ? 0 : this.video.buffered.end(i) - this.video.currentTime;
  }

  /**
   * Drops what lies well behind the playing position, and the stretches that earlier seeks
   * left ahead of it, so memory holds a bounded stretch of media.
   */
  async makeRoom(buffers: SourceBuffer[]): Promise<void> {
    const now = this.video.currentTime;
    const behind = now - BEHIND_SECONDS;
    for (const buffer of buffers) {
      const ranges = buffer.buffered;
      const drop: [number, number][] = [];
      if (ranges.length && ranges.start(0) < behind) drop.push([0, behind]);
      for (let i = 0; i < ranges.length; i++) {
        if (ranges.start(i) > now + AHEAD_SECONDS) drop.push([ranges.start(i), ranges.end(i)]);
      }
      for (const [start, end] of drop) {
        await settled(buffer);
        buffer.remove(start, end);
      }
      await settled(buffer);
    }
  }

  /** Opens a Media Source on the element. */
  async open(): Promise<MediaSource> {
    const source = new MediaSource();
    const objectUrl = URL.createObjectURL(source);
    this.onDestroy(() => URL.revokeObjectURL(objectUrl));
    this.video.src = objectUrl;
    await unless(this.stop.signal, new Promise<void>((resolve) => source.addEventListener("sourceopen", () => resolve(), { once: true })));
    return source;
  }

  /**
   * Runs the reading loop; a file that can no longer be read or decoded ends the media with
   * an error of its own.
   */
  run(source: MediaSource, loop: () => Promise<void>): void {
    void loop().catch(() => {
      if (!this.destroyed && source.readyState === "open") {
        try {
          source.endOfStream("network");
        } catch {
          // Already ended.
        }
      }
    });
  }

  /** Ends the stream once no append is under way. */
  static end(source: MediaSource): void {
    if (source.readyState !== "open") return;
    for (let i = 0; i < source.sourceBuffers.length; i++) if (source.sourceBuffers[i]!.updating) return;
    source.endOfStream();
  }
}
