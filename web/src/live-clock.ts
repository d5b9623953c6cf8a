// Live transport streams restart too (an encoder restart, a failover, a splice), and their
// times then jump. The MPEG-TS library's player remuxes what its demuxer finds as it comes and
// keeps such a jump: a jump ahead leaves the element a gap that playback never crosses (and its
// sound is filled with silence up to the new time), and after a jump back the remuxer drops
// every sound frame that follows. So every live remuxer of the library places its samples on
// one continuous timeline before it remuxes them, by a map of the stream's clocks that learns
// the bytes as they arrive (ts-times.ts), as the reader of saved recordings does. A track that
// drops out while the programme's clock runs on keeps its own times, so its gap is filled: a
// picture is held, and silence goes on with the clock while the sound is missing.
import { PictureHold } from "./picture-hold";
import { type Silence, SoundHold, silenceOf } from "./sound-hold";
import { notePositions, packetStart } from "./ts-demux";
import type { AAC, MP4Remuxer, Samples, TSDemuxer } from "./ts-library.js";
import { liveMap, placeSamples, type Reading, type Stamp, stampsIn, type TimeMap } from "./ts-times";

type Remuxer = MP4Remuxer & { _isLive?: boolean };

/** A live remuxer's map, and how far the positions of its current demuxer are moved. */
interface Steadied {
  map: TimeMap;
  reading: Reading;
  /** Added to the current demuxer's positions: a new demuxer counts from 0 again. */
  shift: number;
  /** The end of what the map has been shown, in moved positions. */
  reach: number;
  placed: WeakSet<object>;
  hold: PictureHold;
  sound: SoundHold;
  /** The demuxer's sound track. */
  track: Samples | null;
  /** The programme's clock where last read, in moved positions. */
  clock: Stamp | undefined;
  silence: Silence | undefined;
}

const steadied = new WeakSet<object>();

/**
 * Makes the live remuxers of `remuxer`'s class place their samples first, and fill their sound's
 * drop-outs with `aac`'s silence; once per class.
 */
export function steadyLiveClocks(remuxer: { prototype: MP4Remuxer }, aac: typeof AAC): void {
  const prototype = remuxer.prototype;
  if (steadied.has(prototype)) return;
  steadied.add(prototype);
  const bind = prototype.bindDataSource;
  const remux = prototype.remux;
  const states = new WeakMap<object, Steadied>();
  prototype.bindDataSource = function (this: Remuxer, producer: TSDemuxer) {
    const bound = bind.call(this, producer);
    if (!this._isLive || typeof producer.parseChunks !== "function") return bound;
    let state = states.get(this);
    if (!state) {
      state = {
        map: liveMap(),
        reading: {},
        shift: 0,
        reach: 0,
        placed: new WeakSet(),
        hold: new PictureHold(),
        sound: new SoundHold(),
        track: null,
        clock: undefined,
        silence: undefined,
      };
      states.set(this, state);
    }
    const own = state;
    own.shift = own.reach;
    own.reading = {};
    own.hold.restart();
    own.sound.restart();
    own.clock = undefined;
    own.silence = undefined;
    own.track = (producer as unknown as { audio_track_: Samples | null }).audio_track_;
    notePositions(producer);
    const parse = producer.parseChunks;
    producer.parseChunks = function (this: TSDemuxer, chunk: ArrayBuffer, start: number) {
      const bytes = new Uint8Array(chunk);
      const sync = packetStart(bytes);
      if (sync >= 0) {
        const stamps = stampsIn(bytes, start + own.shift, 188, sync);
        own.map.observe(stamps, own.reading);
        for (const stamp of stamps) if (stamp.kind === "clock") own.clock = stamp;
      }
      own.reach = Math.max(own.reach, start + own.shift + bytes.length);
      return parse.call(this, chunk, start);
    };
    return bound;
  };
  prototype.remux = function (this: Remuxer, audio: Samples | null, video: Samples | null) {
    const state = this._isLive ? states.get(this) : undefined;
    if (state) {
      // Positions of this demuxer, moved past what earlier ones gave.
      const shifted = (track: Samples | null) => {
        for (const s of track?.samples ?? []) {
          if (!state.placed.has(s) && s.file_position !== undefined) s.file_position += state.shift;
        }
      };
      // A batch of pictures alone still takes the sound's silence, in the demuxer's own track.
      const sound = audio ?? state.track;
      shifted(video);
      shifted(sound);
      const start = this.getTimestampBase() ?? -Infinity;
      placeSamples(video, state.map, state.reach, state.placed, start);
      placeSamples(sound, state.map, state.reach, state.placed, start);
      state.hold.fill(video);
      if (sound) {
        steadySound(this, state, sound, video, aac);
        if (sound.samples.length) audio = sound;
      }
    }
    remux.call(this, audio, video);
  };
}

/** Fills the sound up to the programme's clock where it is missing, never past the pictures come. */
function steadySound(remuxer: Remuxer, state: Steadied, sound: Samples, video: Samples | null, aac: typeof AAC): void {
  state.silence ??= silenceOf(remuxer._audioMeta, aac);
  let clock: number | undefined;
  if (state.clock && video?.samples.length) {
    let last = -Infinity;
    for (const p of video.samples) last = Math.max(last, p.dts);
    clock = Math.min(state.map.place(state.clock.ms, state.clock.at), last);
  }
  state.sound.fill(sound, clock, state.silence);
  for (const s of sound.samples) state.placed.add(s);
}
