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

/** The file could not be read: the drive is gone, or the file is. */
export class ReadError extends Error {}

/** Bytes [first, last] of the file, and its whole size. */
export async function readRange(url: string, first: number, last: number, signal: AbortSignal): Promise<Read> {
  let response: Response;
  let bytes: Uint8Array;
  try {
    response = await fetch(url, { headers: { Range: `bytes=${first}-${last}` }, signal });
    if (response.status !== 206 && response.status !== 200) throw new ReadError(`read failed: ${response.status}`);
    bytes = new Uint8Array(await response.arrayBuffer());
  } catch (error) {
    if (signal.aborted || error instanceof ReadError) throw error;
    throw new ReadError("read failed");
  }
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

/** Why a feed ended while it played: the file could not be read, or its media not be taken. */
export type Failure = "read" | "decode";

export interface MediaFeed {
  /**
   * True once the element is fed; false when this file or webview cannot be played this way.
   * Rejects when the file cannot be read.
   */
  readonly ready: Promise<boolean>;
  /** Told once when the feed fails after it was ready; the media then ends with an error. */
  onFailure?: (failure: Failure) => void;
  destroy(): void;
}

/**
 * What a kind of file gives the reading loop: where a time lies in the file, and what to do
 * with the bytes read there.
 */
export interface Container {
  /** Prepares to read anew for element time `time` (seconds): the byte to read from, if any. */
  seek(time: number): Promise<number | undefined>;
  /** A byte to read again from, when what was read does not serve (it started too late). */
  restart?(): number | undefined;
  /** Takes the bytes read from `position`; false when a seek or the end of the feed came first. */
  take(bytes: Uint8Array, position: number): Promise<boolean>;
  /** Everything is read: hands over what it still holds. */
  finish?(): Promise<void>;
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
  /** What the feed's owner holds: set up at once, its `ready` once the reader starts. */
  private readonly handle: MediaFeed;

  constructor(readonly video: HTMLVideoElement) {
    this.handle = { ready: Promise.resolve(false), destroy: () => this.destroy() };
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
    Object.assign(this.handle, { ready });
    return this.handle;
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

  /**
   * Appends `data` to `buffer` after making room; when the buffer is full all the same, waits
   * for the playing position to move on and tries again. False when a seek or the end of the
   * feed came first.
   */
  async fill(buffers: SourceBuffer[], buffer: SourceBuffer, data: Uint8Array | ArrayBuffer): Promise<boolean> {
    while (!this.destroyed && this.seekTo === undefined) {
      await this.makeRoom(buffers);
      try {
        await append(buffer, data);
        return true;
      } catch (error) {
        if (!(error instanceof DOMException && error.name === "QuotaExceededError")) throw error;
        await this.rest();
      }
    }
    return false;
  }

  /**
   * Makes the buffers forget what their parsers held from the old position. An ended source
   * opens again when an offset is set; only then can its parsers be reset.
   */
  static reset(buffers: Iterable<SourceBuffer>, offset: number): void {
    for (const buffer of buffers) {
      buffer.timestampOffset = offset;
      buffer.abort();
    }
  }

  /**
   * The reading loop: reads the file piece by piece from `position` up to `end` while less
   * than the stretch kept ahead is buffered, starts again where a seek or the container asks,
   * and ends the stream at the end of the file (opening it again for a seek back).
   */
  play(source: MediaSource, url: string, container: Container, position: number, end: number, piece = PIECE_BYTES): void {
    this.run(source, async () => {
      while (!this.destroyed) {
        if (this.seekTo !== undefined) {
          const time = this.seekTo;
          this.seekTo = undefined;
          position = (await container.seek(time)) ?? position;
          continue;
        }
        const again = container.restart?.();
        if (again !== undefined) {
          position = again;
          continue;
        }
        if (position >= end) {
          await container.finish?.();
          Feeding.end(source);
          await this.rest();
          continue;
        }
        if (this.ahead() > AHEAD_SECONDS) {
          await this.rest();
          continue;
        }
        const last = Math.min(position + piece, end) - 1;
        const bytes = await this.read(url, position, last);
        if (bytes && (await container.take(bytes, position))) position = last + 1;
      }
    });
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
   * an error of its own, after the feed's owner is told which.
   */
  private run(source: MediaSource, loop: () => Promise<void>): void {
    void loop().catch((error: unknown) => {
      if (this.destroyed) return;
      const failure: Failure = error instanceof ReadError ? "read" : "decode";
      this.handle.onFailure?.(failure);
      try {
        if (source.readyState === "open") source.endOfStream(failure === "read" ? "network" : "decode");
      } catch {
        // The element is gone or already failed.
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
