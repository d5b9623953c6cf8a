// Sound that drops out of a live channel while its picture and programme clock go on, as a
// broadcast's sound does for seconds at a time. The remuxer fills such a gap with silence only
// once the sound is back, and until then the element's sound ends where it stopped: WebKitGTK's
// element waits there with the picture frozen until the sound returns, and after that wait the
// page hears the sound ahead of the picture. So silence goes on with the programme's clock while
// the sound is missing. A muxer delivers every sample before the clock reaches its decoding time,
// so sound that the clock has passed and that has not come is missing.

import type { AAC, SoundFormat } from "./ts-library.js";

/** One silent frame of the sound, and how long it lasts (ms). */
export interface Silence {
  frame: Uint8Array;
  ms: number;
}

/** The silent frame of a remuxer's sound (`format`), where the library has one. */
export function silenceOf(format: SoundFormat | null | undefined, aac: typeof AAC): Silence | undefined {
  const frame = format?.refSampleDuration && aac.getSilentFrame(format.originalCodec, format.channelCount);
  return frame ? { frame, ms: format.refSampleDuration! } : undefined;
}

/** Sound this far behind the clock is missing (ms); a muxer's sound lags less than this. */
const MISSING_MS = 500;
/** Silence goes on at most this far at once; a longer step is no drop-out the hold can tell (ms). */
const MOST_MS = 60_000;

export interface Sound {
  unit?: Uint8Array;
  length: number;
  dts: number;
  pts: number;
  file_position?: number;
}

/** Fills one live sound track's drop-outs as its samples come, batch by batch. */
export class SoundHold {
  /** Where the sound handed on so far ends (ms), silence included. */
  private end: number | undefined;
  /** Whether silence stands in for the sound at `end`. */
  private silent = false;
  private readonly seen = new WeakSet<object>();

  /** Reading starts anew: nothing before it is held. */
  restart(): void {
    this.end = undefined;
    this.silent = false;
  }

  /**
   * Takes the track's new samples, and fills the time up to `clock` (the programme's clock on
   * the timeline, where known) with `silence` when the sound is missing there. Sound that comes
   * back within what silence covers is left out; the rest of the drop-out gets silence up to it,
   * in whole frames, so the remuxer finds no gap to fill.
   */
  fill(track: { samples: Sound[]; length: number }, clock: number | undefined, silence: Silence | undefined): void {
    const samples: Sound[] = [];
    for (const sample of track.samples) {
      if (this.seen.has(sample)) {
        samples.push(sample);
        continue;
      }
      this.seen.add(sample);
      if (this.silent && silence && this.end !== undefined) {
        if (sample.dts < this.end - silence.ms / 2) {
          track.length -= sample.length;
          continue;
        }
        this.pad(samples, track, sample.dts + silence.ms / 2, silence);
      }
      this.silent = false;
      this.end = Math.max(this.end ?? -Infinity, sample.dts + (silence?.ms ?? 0));
      samples.push(sample);
    }
    const missing = clock !== undefined && this.end !== undefined ? clock - this.end : 0;
    if (silence && missing > MISSING_MS && missing <= MOST_MS) {
      this.pad(samples, track, clock!, silence);
      this.silent = true;
    }
    track.samples = samples;
  }

  /** Silent frames from the sound's end while each ends by `to`. */
  private pad(samples: Sound[], track: { length: number }, to: number, silence: Silence): void {
    let at = this.end!;
    for (; at + silence.ms <= to; at += silence.ms) {
      const dts = Math.round(at);
      const sample: Sound = { unit: silence.frame, length: silence.frame.length, dts, pts: dts };
      this.seen.add(sample);
      samples.push(sample);
      track.length += sample.length;
    }
    this.end = at;
  }
}
