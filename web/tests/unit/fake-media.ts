// Fake media elements and fake playback libraries: every event, counter and promise is in the
// test's hands, so the player's and the watchdog's rules can be driven step by step.
import { vi } from "vitest";
import type { HlsClass, LoadHls, LoadTs, TsLibrary } from "../../src/libraries";

/** A video element as far as the live player and the watchdog use one. */
export class FakeVideo extends EventTarget {
  paused = true;
  muted = false;
  volume = 1;
  seeking = false;
  readyState = 0;
  currentTime = 0;
  error: unknown = null;
  src = "";
  nativeHls = "";
  onerror: ((event: Event) => void) | null = null;
  onplaying: ((event: Event) => void) | null = null;
  /** Decides what play() answers; by default playback starts. */
  playResult: () => Promise<void> = () => Promise.resolve();
  readonly playCalls: string[] = [];
  webkitDecodedFrameCount?: number;
  decodedVideoFrames?: number;
  webkitAudioDecodedByteCount?: number;
  audioTracks?: { length: number };
  getVideoPlaybackQuality?: () => { totalVideoFrames?: number; droppedVideoFrames?: number };

  canPlayType(type: string): string {
    return type === "application/vnd.apple.mpegurl" ? this.nativeHls : "";
  }

  play(): Promise<void> {
    this.playCalls.push(this.src);
    return this.playResult().then(() => {
      this.paused = false;
    });
  }

  pause(): void {
    if (this.paused) return;
    this.paused = true;
    this.dispatchEvent(new Event("pause"));
  }

  load(): void {
    // As an element's load: it pauses, without a pause event.
    this.paused = true;
    this.readyState = 0;
    this.dispatchEvent(new Event("emptied"));
  }

  removeAttribute(name: string): void {
    if (name === "src") this.src = "";
  }

  /** Fires an event; happy-dom's dispatch also runs the on<type> handler property, as an element does. */
  emit(type: string): void {
    this.dispatchEvent(new Event(type));
  }

  asVideo(): HTMLVideoElement {
    return this as unknown as HTMLVideoElement;
  }
}

type Listener = (event: string, data: unknown) => void;

export interface Rendition {
  audioCodec?: string;
}

/** A fake hls.js player class; each instance records what was asked of it. */
export function fakeHlsClass(supported = true) {
  class FakeHls {
    static readonly Events = { ERROR: "hlsError", BUFFER_CODECS: "hlsBufferCodecs" };
    static readonly instances: FakeHls[] = [];
    static isSupported = () => supported;
    readonly listeners = new Map<string, Listener[]>();
    readonly calls: string[] = [];
    audioTracks: Rendition[] = [];
    audioTrack = 0;
    allAudioTracks: Rendition[] = [];
    setAudioOption = vi.fn((_option: Rendition): Rendition | null => null);
    levels: Rendition[] = [];
    currentLevel = -1;
    loadLevel = 0;
    destroyed = false;

    constructor(readonly config: unknown) {
      FakeHls.instances.push(this);
    }

    on(event: string, listener: Listener): void {
      this.listeners.set(event, [...(this.listeners.get(event) ?? []), listener]);
    }

    emit(event: string, data: unknown): void {
      if (this.destroyed) return;
      for (const listener of this.listeners.get(event) ?? []) listener(event, data);
    }

    loadSource(url: string): void {
      this.calls.push(`loadSource ${url}`);
    }

    attachMedia(_media: unknown): void {
      this.calls.push("attachMedia");
    }

    destroy(): void {
      this.destroyed = true;
      this.calls.push("destroy");
    }
  }
  return FakeHls;
}
export type FakeHlsClass = ReturnType<typeof fakeHlsClass>;
export type FakeHls = InstanceType<FakeHlsClass>;

export class FakeTsPlayer {
  readonly listeners = new Map<string, Array<(data: unknown) => void>>();
  readonly calls: string[] = [];
  destroyed = false;

  constructor(
    readonly source: unknown,
    readonly config: unknown,
  ) {}

  on(event: string, listener: (data: unknown) => void): void {
    this.listeners.set(event, [...(this.listeners.get(event) ?? []), listener]);
  }

  emit(event: string, data?: unknown): void {
    if (this.destroyed) return;
    for (const listener of this.listeners.get(event) ?? []) listener(data);
  }

  attachMediaElement(_media: unknown): void {
    this.calls.push("attachMediaElement");
  }

  load(): void {
    this.calls.push("load");
  }

  destroy(): void {
    this.destroyed = true;
    this.calls.push("destroy");
  }
}

/** A fake mpegts.js namespace. */
export function fakeTsLibrary(supported = true) {
  const players: FakeTsPlayer[] = [];
  return {
    players,
    Events: { ERROR: "error", MEDIA_INFO: "media_info" },
    isSupported: () => supported,
    createPlayer: (source: unknown, config: unknown) => {
      const player = new FakeTsPlayer(source, config);
      players.push(player);
      return player;
    },
  };
}
export type FakeTsLibrary = ReturnType<typeof fakeTsLibrary>;

/** A loader whose answer the test releases, and which counts its calls. */
export function heldLoader<T>() {
  let release!: (value: T) => void;
  let refuse!: (error: unknown) => void;
  const promise = new Promise<T>((resolve, reject) => {
    release = resolve;
    refuse = reject;
  });
  const load = vi.fn(() => promise);
  return { load, release, refuse };
}

export function hlsLoader(value: FakeHlsClass): LoadHls {
  return vi.fn(async () => value as unknown as HlsClass);
}

export function tsLoader(value: FakeTsLibrary): LoadTs {
  return vi.fn(async () => value as unknown as TsLibrary);
}

/** Lets every pending promise callback run. */
export async function settle(): Promise<void> {
  for (let i = 0; i < 50; i += 1) await Promise.resolve();
}
