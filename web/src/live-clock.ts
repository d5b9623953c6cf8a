// Live transport streams restart too (an encoder restart, a failover, a splice), and their
// times then jump. The MPEG-TS library's player remuxes what its demuxer finds as it comes and
// keeps such a jump: a jump ahead leaves the element a gap that playback never crosses (and its
// sound is filled with silence up to the new time), and after a jump back the remuxer drops
// every sound frame that follows. So every live remuxer of the library places its samples on
// one continuous clock before it remuxes them, as the reader of saved recordings does.
import type { MP4Remuxer, Samples } from "./ts-library.js";
import { LiveClocks, Placer, placeSamples } from "./ts-times";

type Remuxer = MP4Remuxer & { _isLive?: boolean };

const steadied = new WeakSet<object>();

/** Makes the live remuxers of `remuxer`'s class place their samples first; once per class. */
export function steadyLiveClocks(remuxer: { prototype: MP4Remuxer }): void {
  const prototype = remuxer.prototype;
  if (steadied.has(prototype)) return;
  steadied.add(prototype);
  const remux = prototype.remux;
  const placers = new WeakMap<object, { audio: Placer; video: Placer; placed: WeakSet<object> }>();
  prototype.remux = function (this: Remuxer, audio: Samples | null, video: Samples | null) {
    if (this._isLive) {
      let own = placers.get(this);
      if (!own) {
        const clocks = new LiveClocks();
        own = { audio: new Placer(clocks), video: new Placer(clocks), placed: new WeakSet() };
        placers.set(this, own);
      }
      placeSamples(video, own.video, 0, own.placed);
      placeSamples(audio, own.audio, 0, own.placed);
    }
    remux.call(this, audio, video);
  };
}
