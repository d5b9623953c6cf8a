// The audio watchdog: notices a picture that plays without sound, either because the feed's
// Dolby audio cannot be decoded here or because no audio is decoded at all. Where the HLS
// library offers an AAC rendition it switches to it once; otherwise it reports one sentence.
// The report never stops the playback.

export const WATCHDOG_SENTENCES = {
  dolby: "This browser cannot play the Dolby audio on this feed.",
  noAudio: "No audio detected on this feed",
} as const;

const DOLBY = /^(?:ac-?3|ec-?3|e-ac-?3)$/i;
const AC3 = /^ac-?3$/i;
const AAC = /^(?:mp4a\.40\.\d+|aac)$/i;

/** Decoded frames needed before anything is judged: a few frames prove nothing yet. */
const MIN_FRAMES = 20;
/** Seconds of verified playback without decoded audio before "no audio" is reported. */
const NO_AUDIO_SECONDS = 4;

export interface AudioRendition {
  audioCodec?: string | undefined;
}

/** What the watchdog reads of the HLS library's player. */
export interface HlsAudioPlayer {
  audioTracks: readonly AudioRendition[];
  audioTrack: number;
  allAudioTracks?: readonly AudioRendition[];
  setAudioOption?(option: never): unknown;
  levels: readonly AudioRendition[];
  currentLevel: number;
  loadLevel: number;
}

/** What the playback library reports about the stream's audio. */
export interface TransportInfo {
  audioCodec?: unknown;
  hasAudio?: unknown;
}

export interface AudioWatchdogOptions {
  hls?: () => HlsAudioPlayer | undefined;
  transport?: () => TransportInfo | undefined;
  missing: (sentence: string) => void;
  /** Whether the platform decodes the codec ("ac-3" or "ec-3"); undefined when it cannot tell. */
  supports?: (codec: string) => boolean | undefined;
  /** Monotonic clock in milliseconds. */
  now?: () => number;
}

/** The media element's decoding counters, where the platform offers them. */
interface CountingVideo {
  webkitDecodedFrameCount?: unknown;
  decodedVideoFrames?: unknown;
  webkitAudioDecodedByteCount?: unknown;
  audioTracks?: { length: number } | null;
  getVideoPlaybackQuality?: () => { totalVideoFrames?: number; droppedVideoFrames?: number };
}

interface MediaSourceLike {
  isTypeSupported?: (type: string) => boolean;
}

/** Asks the platform's media source whether it decodes the audio codec in MP4. */
export function platformSupports(codec: string): boolean | undefined {
  const scope = globalThis as unknown as { MediaSource?: MediaSourceLike; ManagedMediaSource?: MediaSourceLike };
  const source = scope.MediaSource ?? scope.ManagedMediaSource;
  if (!source || typeof source.isTypeSupported !== "function") return undefined;
  return source.isTypeSupported(`audio/mp4; codecs="${codec}"`);
}

function frameCount(video: CountingVideo): number {
  if (typeof video.webkitDecodedFrameCount === "number") return video.webkitDecodedFrameCount;
  if (typeof video.decodedVideoFrames === "number") return video.decodedVideoFrames;
  if (typeof video.getVideoPlaybackQuality === "function") {
    const quality = video.getVideoPlaybackQuality();
    return (quality.totalVideoFrames ?? 0) - (quality.droppedVideoFrames ?? 0);
  }
  return 0;
}

function nonEmpty(value: unknown): string | undefined {
  return typeof value === "string" && value !== "" ? value : undefined;
}

function audioCodec(hls: HlsAudioPlayer | undefined, transport: TransportInfo | undefined): string {
  const level = hls ? hls.levels[hls.currentLevel < 0 ? hls.loadLevel : hls.currentLevel] : undefined;
  return (
    nonEmpty(hls?.audioTracks[hls.audioTrack]?.audioCodec) ??
    nonEmpty(transport?.audioCodec) ??
    nonEmpty(level?.audioCodec) ??
    ""
  );
}

/** Chooses another AAC rendition of the HLS player, if there is one; answers whether it did. */
function switchToAac(hls: HlsAudioPlayer | undefined): boolean {
  if (!hls) return false;
  const current = hls.audioTracks[hls.audioTrack];
  const index = hls.audioTracks.findIndex((track, i) => i !== hls.audioTrack && AAC.test(track.audioCodec ?? ""));
  if (index >= 0) {
    hls.audioTrack = index;
    return true;
  }
  const option = hls.allAudioTracks?.find((track) => track !== current && AAC.test(track.audioCodec ?? ""));
  if (!option || typeof hls.setAudioOption !== "function") return false;
  return Boolean(hls.setAudioOption(option as never));
}

interface Sample {
  frames: number;
  time: number;
  clock: number;
}

/** Starts watching `video`; answers the stop operation. */
export function startAudioWatchdog(video: HTMLVideoElement, options: AudioWatchdogOptions): () => void {
  const supports = options.supports ?? platformSupports;
  const now = options.now ?? (() => performance.now());
  const counters = video as unknown as CountingVideo;
  const listening = new AbortController();
  let watched = 0;
  let last: Sample | undefined;
  let switched = false;
  let finished = false;

  const reset = () => {
    last = undefined;
    watched = 0;
  };

  const check = () => {
    if (finished) return;
    if (video.paused || video.muted || video.volume === 0 || video.seeking || video.readyState < 2) {
      reset();
      return;
    }
    const sample: Sample = { frames: frameCount(counters), time: video.currentTime, clock: now() };
    const previous = last;
    last = sample;
    if (!previous || !(sample.time > previous.time && sample.frames > previous.frames)) return;
    watched += Math.min(sample.time - previous.time, (sample.clock - previous.clock) / 1000);
    if (sample.frames <= MIN_FRAMES) return;

    const hls = options.hls?.();
    const transport = options.transport?.();
    const codec = audioCodec(hls, transport);
    const dolby = DOLBY.test(codec) && supports(AC3.test(codec) ? "ac-3" : "ec-3") === false;
    const silent =
      watched >= NO_AUDIO_SECONDS &&
      (counters.webkitAudioDecodedByteCount === 0 ||
        (counters.audioTracks != null && counters.audioTracks.length === 0) ||
        transport?.hasAudio === false);
    if (!dolby && !silent) return;

    if (!switched) {
      if (switchToAac(hls)) {
        switched = true;
        reset(); // the new rendition gets the full time afresh
        return;
      }
    } else if (watched < NO_AUDIO_SECONDS) {
      return;
    }
    finished = true;
    options.missing(dolby ? WATCHDOG_SENTENCES.dolby : WATCHDOG_SENTENCES.noAudio);
  };

  const { signal } = listening;
  video.addEventListener("timeupdate", check, { signal });
  for (const type of ["pause", "waiting", "seeking", "volumechange", "emptied"]) {
    video.addEventListener(type, reset, { signal });
  }
  return () => {
    finished = true;
    listening.abort();
  };
}
