// Plays one live channel in one video element: through the MPEG-TS library, through the HLS
// library, or natively where the webview plays HLS itself. A first format that fails before it
// ever played is replaced once by the source's alternate. Every attempt carries a generation
// value, so steps and events of an attempt that has been replaced or stopped do nothing.
import type { LivePlayerHooks, StartLivePlayer } from "./components";
import { emptyVideo } from "./dom";
import type { HlsClass, TsPlayer } from "./libraries";
import type { PlaybackSource, StreamFormat } from "./panel";
import { startAudioWatchdog, type TransportInfo } from "./watchdog";

const HLS_TYPE = "application/vnd.apple.mpegurl";
/** Seconds of already played media the HLS library keeps. */
const BACK_BUFFER_SECONDS = 15;

type HlsPlayer = InstanceType<HlsClass>;

interface Attempt {
  readonly generation: number;
  reachedPlaying: boolean;
  transport: TransportInfo | undefined;
  hls: HlsPlayer | undefined;
}

export class LivePlayer {
  private generation = 0;
  private attempt: Attempt | undefined;
  private library: { destroy(): void } | undefined;
  private watchdogStop: (() => void) | undefined;
  private alternate: PlaybackSource["alternate"] | undefined;
  private alternateUsed = false;
  private stopped = false;

  constructor(
    private readonly video: HTMLVideoElement,
    source: PlaybackSource,
    private readonly hooks: LivePlayerHooks,
  ) {
    this.alternate = source.alternate;
    void this.play(source.url, source.format);
  }

  /** Tears the player down for good; no hook is called afterwards. Safe to call again. */
  stop(): void {
    this.stopped = true;
    this.teardown();
  }

  private current(attempt: Attempt): boolean {
    return !this.stopped && attempt.generation === this.generation && this.attempt === attempt;
  }

  private async play(url: string, format: StreamFormat): Promise<void> {
    const video = this.video;
    const attempt: Attempt = { generation: ++this.generation, reachedPlaying: false, transport: undefined, hls: undefined };
    this.attempt = attempt;
    video.onerror = () => this.failAttempt(attempt);
    video.onplaying = () => {
      if (this.current(attempt)) attempt.reachedPlaying = true;
    };
    this.watchdogStop = startAudioWatchdog(video, {
      hls: () => attempt.hls,
      transport: () => attempt.transport,
      missing: (sentence) => {
        if (this.current(attempt)) this.hooks.missing(sentence);
      },
    });

    try {
      if (format === "ts") {
        const mpegts = await this.hooks.loadTs();
        if (!this.current(attempt)) return;
        if (!mpegts.isSupported()) throw new Error("MPEG-TS playback is not supported here");
        // Latency chasing stays off: it can deadlock the WebKitGTK web process.
        const player: TsPlayer = mpegts.createPlayer(
          { type: "mpegts", isLive: true, url },
          { enableWorker: false, lazyLoad: false, autoCleanupSourceBuffer: true },
        );
        this.library = player;
        player.on(mpegts.Events.ERROR, () => this.failAttempt(attempt));
        player.on(mpegts.Events.MEDIA_INFO, (info: TransportInfo) => {
          if (this.current(attempt)) attempt.transport = info;
        });
        player.attachMediaElement(video);
        player.load();
      } else if (format === "hls" && video.canPlayType(HLS_TYPE) === "") {
        const Hls = await this.hooks.loadHls();
        if (!this.current(attempt)) return;
        if (!Hls.isSupported()) throw new Error("HLS playback is not supported here");
        const hls = new Hls({ backBufferLength: BACK_BUFFER_SECONDS });
        this.library = hls;
        attempt.hls = hls;
        hls.on(Hls.Events.ERROR, (_event, data) => {
          if (data.fatal) this.failAttempt(attempt);
        });
        hls.on(Hls.Events.BUFFER_CODECS, (_event, data) => {
          if (this.current(attempt) && data.audio) attempt.transport = { audioCodec: data.audio.codec };
        });
        hls.loadSource(url);
        hls.attachMedia(video);
      } else {
        video.src = url;
      }
      if (!this.current(attempt)) return;
      await video.play();
    } catch (error) {
      if (!this.current(attempt)) return;
      if ((error as { name?: unknown } | null)?.name === "NotAllowedError") {
        // The stream stays loaded; the user starts it with the element's own controls.
        this.hooks.playBlocked?.();
        return;
      }
      this.failAttempt(attempt);
    }
  }

  /** The error path: once to the alternate when the attempt never played, else `failed`. */
  private failAttempt(attempt: Attempt): void {
    if (!this.current(attempt)) return;
    let next: PlaybackSource["alternate"] | undefined;
    if (this.alternate && !attempt.reachedPlaying && !this.alternateUsed) {
      next = this.alternate;
      this.alternateUsed = true;
    }
    this.teardown();
    // The teardown's element calls can run page code that stops this player meanwhile.
    if (this.stopped) return;
    if (next) void this.play(next.url, next.format);
    else this.hooks.failed();
  }

  private teardown(): void {
    this.generation += 1;
    const attempt = this.attempt;
    this.attempt = undefined;
    // A second teardown leaves the element alone: it may serve another player by now.
    if (!attempt) return;
    const video = this.video;
    video.onerror = null;
    video.onplaying = null;
    this.watchdogStop?.();
    this.watchdogStop = undefined;
    const library = this.library;
    this.library = undefined;
    attempt.hls = undefined;
    // The element lets go of the media first, so the library then finds its media source closed.
    // Source buffers removed and the stream ended while the element still plays push events into
    // WebKitGTK's pipeline from the page's thread, which now and then waited for ever on a sink
    // whose own thread waited for the page's: the page stopped answering.
    emptyVideo(video);
    try {
      library?.destroy();
    } catch {
      // A library that fails to tear down must not fail the stop: whoever stops the player (the
      // page, the wall, a saved playback) goes on, and the element is emptied either way.
    }
  }
}

/** Starts a `LivePlayer` and answers its stop operation. */
export const startLivePlayer: StartLivePlayer = (video, source, hooks) => {
  const player = new LivePlayer(video, source, hooks);
  return () => player.stop();
};
