// A picture that stops for a while (a broadcast's picture drops out, or a radio channel shows a
// still every few seconds) while the sound runs on. The remuxer gives the last picture before
// such a gap the whole gap as its duration, but WebKitGTK's media source counts each picture as
// one frame long: the element's buffered range then has a hole that playback never crosses. So
// the gap is filled with copies of the last key frame, one frame apart, which the decoder takes
// on their own: the picture holds still, the sound goes on, and the two stay in step.

/** A gap of more than this many frames in the picture is filled. */
const GAP_FRAMES = 3;
/** The frame's length until the picture's own is known (ms). */
const FRAME_MS = 40;
/** Copies fill at most this long a gap; a longer one is left to the element (ms). */
const MOST_MS = 60_000;

interface Unit {
  data: Uint8Array;
}

export interface Picture {
  dts: number;
  pts: number;
  cts?: number;
  length: number;
  isKeyframe?: boolean;
  units?: Unit[];
  file_position?: number;
}

/** Fills the gaps of one picture track as its samples come, batch by batch. */
export class PictureHold {
  /** The last key frame, with its own list of units (the remuxer empties the sample's). */
  private key: Picture | undefined;
  private last: Picture | undefined;
  private readonly seen = new WeakSet<object>();
  /** The latest steps from one picture to the next, for the frame's length. */
  private readonly steps: number[] = [];

  /** The picture's usual frame length (ms): the median of the latest steps. */
  private get frame(): number {
    if (!this.steps.length) return FRAME_MS;
    const sorted = [...this.steps].sort((a, b) => a - b);
    return sorted[sorted.length >> 1]!;
  }

  /** Reading starts anew elsewhere: nothing before it is held. */
  restart(): void {
    this.key = undefined;
    this.last = undefined;
    this.steps.length = 0;
  }

  /** Puts copies of the last key frame into each gap before the track's new samples. */
  fill(track: { samples: Picture[]; length: number } | null): void {
    if (!track?.samples.length) return;
    const samples: Picture[] = [];
    for (const sample of track.samples) {
      if (this.seen.has(sample)) {
        samples.push(sample);
        continue;
      }
      this.seen.add(sample);
      const last = this.last;
      const key = this.key;
      const gap = last ? sample.dts - last.dts : 0;
      const frame = this.frame;
      if (last && key && gap > GAP_FRAMES * frame && gap <= MOST_MS) {
        const lead = key.cts ?? key.pts - key.dts;
        for (let dts = last.dts + frame; dts <= sample.dts - frame; dts += frame) {
          const copy: Picture = { ...key, dts, pts: dts + lead, cts: lead, units: [...key.units!] };
          this.seen.add(copy);
          samples.push(copy);
          track.length += key.length;
        }
      }
      samples.push(sample);
      if (sample.isKeyframe && sample.units) this.key = { ...sample, units: [...sample.units] };
      if (gap > 0 && gap <= GAP_FRAMES * frame) {
        this.steps.push(gap);
        if (this.steps.length > 16) this.steps.shift();
      }
      if (!last || sample.dts > last.dts) this.last = sample;
    }
    track.samples = samples;
  }
}

/** The most picture bytes handed to the remuxer at once when a batch is larger. */
const PART_BYTES = 2 << 20;

/**
 * Hands a batch to `remux` with its pictures in parts of about `bytes` each, so that a gap's
 * copies (a key frame each, hundreds of kilobytes in HD) reach the element in several appends:
 * in one, tens of megabytes at once held the picture back behind the sound by half a second.
 * The sound goes with the first part. Each part has at least two pictures, as the remuxer keeps
 * a lone one back.
 */
export function remuxInParts<A, V extends { samples: Picture[]; length: number }>(
  remux: (audio: A | null, video: V | null) => void,
  audio: A | null,
  video: V | null,
  bytes = PART_BYTES,
): void {
  if (!video || video.length <= bytes || video.samples.length < 4) {
    remux(audio, video);
    return;
  }
  const all = video.samples;
  const parts: Picture[][] = [];
  let part: Picture[] = [];
  let size = 0;
  for (const sample of all) {
    part.push(sample);
    size += sample.length;
    if (size >= bytes && part.length >= 2) {
      parts.push(part);
      part = [];
      size = 0;
    }
  }
  if (part.length === 1 && parts.length) parts[parts.length - 1]!.push(part[0]!);
  else if (part.length) parts.push(part);
  parts.forEach((samples, i) => {
    video.samples = samples;
    video.length = samples.reduce((n, s) => n + s.length, 0);
    remux(i === 0 ? audio : null, video);
  });
}
