// Live transport streams restart too (an encoder restart, a failover, a splice), and their
// times then jump. The MPEG-TS library's player remuxes what its demuxer finds as it comes and
// keeps such a jump: a jump ahead leaves the element a gap that playback never crosses (and its
// sound is filled with silence up to the new time), and after a jump back the remuxer drops
// every sound frame that follows. So every live remuxer of the library places its samples on
// one continuous timeline before it remuxes them, by a map of the stream's clocks that learns
// the bytes as they arrive (ts-times.ts), as the reader of saved recordings does. A track that
// drops out while the programme's clock runs on keeps its own times, so its gap is filled.
import { PictureHold } from "./picture-hold";
import { notePositions, packetStart } from "./ts-demux";
import type { MP4Remuxer, Samples, TSDemuxer } from "./ts-library.js";
import { liveMap, placeSamples, type Reading, stampsIn, type TimeMap } from "./ts-times";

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
}

const steadied = new WeakSet<object>();

/** Makes the live remuxers of `remuxer`'s class place their samples first; once per class. */
export function steadyLiveClocks(remuxer: { prototype: MP4Remuxer }): void {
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
      state = { map: liveMap(), reading: {}, shift: 0, reach: 0, placed: new WeakSet(), hold: new PictureHold() };
      states.set(this, state);
    }
    const own = state;
    own.shift = own.reach;
    own.reading = {};
    own.hold.restart();
    notePositions(producer);
    const parse = producer.parseChunks;
    producer.parseChunks = function (this: TSDemuxer, chunk: ArrayBuffer, start: number) {
      const bytes = new Uint8Array(chunk);
      const sync = packetStart(bytes);
      if (sync >= 0) own.map.observe(stampsIn(bytes, start + own.shift, 188, sync), own.reading);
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
      shifted(video);
      shifted(audio);
      const start = this.getTimestampBase() ?? -Infinity;
      placeSamples(video, state.map, state.reach, state.placed, start);
      placeSamples(audio, state.map, state.reach, state.placed, start);
      state.hold.fill(video);
    }
    remux.call(this, audio, video);
  };
}
