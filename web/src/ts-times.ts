// The times of a transport stream laid out on one continuous timeline. A recording keeps the
// stream as it came, and sources restart (an encoder restart, a failover, a splice, a source
// that loops): the programme's clock can then jump forward or back anywhere in the stream. Only
// a step from near 2^33 ticks to near 0 is the clock's own wrap. Playback, the duration and
// seeks all go through this map, so the element sees one steady clock from the stream's first
// picture to its end, as a native player of transport streams shows it.
//
// Jumps belong to the programme's clock, not to one track: they are found from every clock the
// stream carries, its clock references (sent at least every 100 ms whatever the tracks carry)
// and every track's stamps, each compared with the one before it in the stream. A track that
// stops for a while (sound that drops out, a still picture every few seconds) while the others
// run on keeps its own times, so the remuxer fills the sound's gap with silence and holds the
// picture, as in a stream without jumps.
//
// The file is cut into stretches, each on one clock, by byte position. A sample is placed by
// where it lies in the file: the stretch there and the nearest known place in it give its time,
// so a stretch of any length (a day's recording) keeps its times, and two clocks that cover the
// same times (a source that loops) never take each other's samples. The stretches are laid end
// to end, one frame apart.
//
// A saved file's map is made from a few small reads: probes spread over the file give the
// stream's usual pace in bytes per millisecond; where the times between two neighbouring probes
// stray from that pace (or go back), the stretch between them is bisected until the step lies
// between two neighbouring stamps. A probe that finds no stamp (inside a large key frame) reads
// on. The reader then shows the map every piece it reads, and a jump the probes missed is added
// where it lies; the stretches after it are laid end to end again. A live stream's map is made
// the same way from what it receives, and forgets what lies far behind.

/** A 33-bit presentation time, in milliseconds, wraps after this. */
export const PTS_WRAP_MS = 2 ** 33 / 90;
/** A step of more than this, either way, that the stream's own pace does not explain is a jump. */
export const JUMP_MS = 3000;
/** Bytes read at each probe, and on from there while it holds no stamp. */
export const PROBE_BYTES = 64 * 1024;
/** Probes spread evenly over the file before suspect stretches are looked at closer. */
const SPREAD = 16;
/** Probe reads at most, so that a file whose pace keeps changing is never read whole. */
const BUDGET = 96;
/** How far the times between two stamps may stray from the stream's usual pace. */
const SLACK = 3;
/** The pause between the last frame before a jump and the first after it, when unknown. */
const FRAME_MS = 40;
/** Places the reader adds lie at least this far apart, so that the map of a day stays small. */
const PLACE_BYTES = 256 * 1024;
/** A live map keeps this many stretches, and this many places in each. */
const LIVE_STRETCHES = 4;
const LIVE_PLACES = 64;
/** Bytes per millisecond assumed for a live stream until its own pace is known (800 kbit/s). */
const LIVE_RATE = 100;

export type StampKind = "clock" | "video" | "audio";

export interface Stamp {
  /** Where its packet starts in the stream. */
  at: number;
  /** Its time as written, in milliseconds: a clock reference, or a PES's decoding time. */
  ms: number;
  kind: StampKind;
}

/** A 33-bit time in 90 kHz ticks, from the five bytes of a PES header that hold it. */
function pesTime(b: Uint8Array, p: number): number {
  return ((b[p]! >> 1) & 7) * 2 ** 30 + b[p + 1]! * 2 ** 22 + (b[p + 2]! >> 1) * 2 ** 15 + b[p + 3]! * 2 ** 7 + (b[p + 4]! >> 1);
}

/**
 * The clock references and PES decoding times in transport stream bytes that start at `base` in
 * the stream, whose first whole packet is at `sync` in `bytes`, in stream order.
 */
export function stampsIn(bytes: Uint8Array, base = 0, packet = 188, sync = 0): Stamp[] {
  const stamps: Stamp[] = [];
  for (let at = sync; at + 188 <= bytes.length; at += packet) {
    if (bytes[at] !== 0x47) continue;
    const control = (bytes[at + 3]! >> 4) & 3;
    let p = at + 4;
    if (control & 2) {
      const field = bytes[at + 4]!;
      if (field >= 7 && bytes[at + 5]! & 0x10) {
        const c = at + 6;
        const ticks = bytes[c]! * 2 ** 25 + bytes[c + 1]! * 2 ** 17 + bytes[c + 2]! * 2 ** 9 + bytes[c + 3]! * 2 + (bytes[c + 4]! >> 7);
        stamps.push({ at: base + at, ms: ticks / 90, kind: "clock" });
      }
      p += 1 + field;
    }
    if (!(bytes[at + 1]! & 0x40) || !(control & 1) || p + 14 > at + 188) continue;
    const stream = bytes[p + 3]!;
    const video = stream >= 0xe0 && stream <= 0xef;
    const media = video || stream === 0xbd || (stream >= 0xc0 && stream <= 0xdf);
    if (bytes[p] !== 0 || bytes[p + 1] !== 0 || bytes[p + 2] !== 1 || !media || !(bytes[p + 7]! & 0x80)) continue;
    // The decoding time where one is written, since samples are placed by theirs.
    const decoding = (bytes[p + 7]! & 0xc0) === 0xc0 && p + 19 <= at + 188;
    stamps.push({ at: base + at, ms: pesTime(bytes, decoding ? p + 14 : p + 9) / 90, kind: video ? "video" : "audio" });
  }
  return stamps;
}

/** A time as written, in [0, the wrap). The demuxer adds the wrap once it has seen one. */
function wrapped(ms: number): number {
  return ((ms % PTS_WRAP_MS) + PTS_WRAP_MS) % PTS_WRAP_MS;
}

/** `to - from` in milliseconds, the short way round the clock's wrap. */
export function step(from: number, to: number): number {
  const d = wrapped(to - from);
  return d > PTS_WRAP_MS / 2 ? d - PTS_WRAP_MS : d;
}

/** `to - from`, taken round the wrap as often as brings it closest to `expected`. */
function unwrap(from: number, to: number, expected: number): number {
  const d = step(from, to);
  return d + Math.round((expected - d) / PTS_WRAP_MS) * PTS_WRAP_MS;
}

function median(values: number[]): number | undefined {
  if (!values.length) return undefined;
  const sorted = [...values].sort((a, b) => a - b);
  return sorted[Math.floor(sorted.length / 2)];
}

/** The index of the last of `items`, in stream order, that starts at or before byte `at`; -1 if none. */
function lastAt(items: { at: number }[], at: number): number {
  let low = 0;
  let high = items.length;
  while (low < high) {
    const middle = (low + high) >> 1;
    if (items[middle]!.at <= at) low = middle + 1;
    else high = middle;
  }
  return low - 1;
}

/** A known place of a stretch: a byte and its time on the stretch's own clock, unwrapped. */
export interface Place {
  at: number;
  own: number;
  kind: StampKind;
}

/** The earliest and latest time of a track, on a stretch's own clock. */
type Bounds = Partial<Record<"video" | "audio", { first: number; last: number }>>;

function widen(bounds: Bounds, kind: StampKind, own: number): void {
  if (kind === "clock") return;
  const b = bounds[kind];
  if (!b) bounds[kind] = { first: own, last: own };
  else {
    b.first = Math.min(b.first, own);
    b.last = Math.max(b.last, own);
  }
}

/** A part of the stream on one clock, from byte `at` to where the next one starts. */
export class Stretch {
  /** What it holds of each track, as far as the map knows. */
  bounds: Bounds = {};
  /** Timeline time = own time + offset. */
  offset = 0;

  constructor(
    public at: number,
    /** In stream order. */
    public places: Place[],
  ) {
    for (const p of places) this.bound(p);
  }

  bound(p: Place): void {
    widen(this.bounds, p.kind, p.own);
  }

  /**
   * Its first and last time on its own clock, by the picture where it has one, else by the
   * sound, else by its places: stretches are laid end to end by the picture, since a picture
   * that stops leaves the element nothing to show, while the remuxer fills a gap in the sound.
   */
  get begins(): number {
    return (this.bounds.video ?? this.bounds.audio)?.first ?? this.places[0]!.own;
  }
  get ends(): number {
    return (this.bounds.video ?? this.bounds.audio)?.last ?? this.places[this.places.length - 1]!.own;
  }
  /** Its last media time, the sound's where it outlasts the picture. */
  get media(): number {
    return Math.max(this.ends, this.bounds.audio?.last ?? -Infinity);
  }

  /** The index of the last place at or before byte `at`, or -1. */
  placeBefore(at: number): number {
    return lastAt(this.places, at);
  }

  /** The place nearest byte `at`. */
  nearest(at: number): Place {
    const i = this.placeBefore(at);
    const before = this.places[i];
    const after = this.places[i + 1];
    if (!before) return after!;
    if (!after) return before;
    return at - before.at <= after.at - at ? before : after;
  }

  /** Adds a place in stream order, unless another lies within `apart` bytes of it. */
  add(p: Place, apart: number): void {
    this.bound(p);
    const i = this.placeBefore(p.at);
    const before = this.places[i];
    const after = this.places[i + 1];
    // Never two places at one byte.
    const room = Math.max(apart, 1);
    if ((before && p.at - before.at < room) || (after && after.at - p.at < room)) return;
    this.places.splice(i + 1, 0, p);
  }
}

/** What one reading of the stream has seen last, for the stamps that follow it. */
export interface Reading {
  last?: {
    at: number;
    kind: StampKind;
    ms: number;
    own: number;
    stretch: Stretch;
    /** What this reading saw of each track in that stretch. */
    seen: Bounds;
    /** The last stamp of each kind this reading saw in that stretch. */
    tracks: Partial<Record<StampKind, { at: number; ms: number; own: number }>>;
  };
}

/** Where the clocks of a stream lie on the timeline. */
export class TimeMap {
  readonly stretches: Stretch[] = [];
  /** Bytes per millisecond over the stream, for the pace expected between two stamps. */
  rate: number;
  /** The pause between one stretch's last media and the next one's first. */
  frame = FRAME_MS;

  constructor(
    /** The file's size; Infinity for a live stream. */
    readonly size: number,
    rate?: number,
  ) {
    this.rate = rate ?? LIVE_RATE;
  }

  private get live(): boolean {
    return this.size === Infinity;
  }

  /** Where the timeline starts: the first media time of the stream (ms). */
  get start(): number {
    const s = this.stretches[0];
    if (!s) return 0;
    return Math.min(s.begins, s.bounds.audio?.first ?? Infinity) + s.offset;
  }

  /** Where the timeline ends: the last media time of the stream (ms). */
  get end(): number {
    const s = this.stretches[this.stretches.length - 1];
    return s ? s.media + s.offset : 0;
  }

  /** The index of the stretch holding byte `at`. */
  stretchAt(at: number): number {
    return Math.max(0, lastAt(this.stretches, at));
  }

  /**
   * The own time of a time written as `ms` near byte `at` in stretch `s`, from its nearest known
   * place, and whether the stream's pace explains the step from that place.
   */
  private ownTime(s: Stretch, ms: number, at: number): { own: number; fits: boolean } {
    const near = s.nearest(at);
    const own = near.own + step(near.own, ms);
    const bytes = at - near.at;
    const span = (Math.abs(bytes) / this.rate) * SLACK + JUMP_MS;
    const d = own - near.own;
    const fits = bytes >= 0 ? d >= -JUMP_MS && d <= span : d <= JUMP_MS && d >= -span;
    return { own, fits };
  }

  /** Whether stamp `b` is on the clock of stamp `a` before it. */
  private follows(a: { at: number; ms: number }, b: Stamp): boolean {
    const d = step(a.ms, b.ms);
    return d >= -JUMP_MS && d <= ((b.at - a.at) / this.rate) * SLACK + JUMP_MS;
  }

  /**
   * The timeline time of a sample written as `ms` (a decoding time) whose PES starts at byte
   * `at`: on the clock of the stretch there, or of a neighbour where a PES of the next clock
   * starts before the map's first stamp of it (or one of the last after).
   */
  place(ms: number, at: number): number {
    const k = this.stretchAt(at);
    const here = this.stretches[k];
    if (!here) return ms;
    const own = this.ownTime(here, ms, at);
    if (own.fits) return own.own + here.offset;
    for (const s of [this.stretches[k + 1], this.stretches[k - 1]]) {
      const other = s && this.ownTime(s, ms, at);
      if (other?.fits) return other.own + s!.offset;
    }
    return own.own + here.offset;
  }

  /**
   * Takes the stamps of bytes just read, in stream order: each joins the clock of the stamp
   * before it in `reading`, or starts a clock where it does not follow that one. The first stamp
   * of a reading takes the clock the map has at its place. Places are kept `apart` bytes apart.
   */
  observe(stamps: Stamp[], reading: Reading, apart = PLACE_BYTES): void {
    for (const s of stamps) {
      const last = reading.last;
      // Bytes read again; a packet can hold a clock reference and then a PES's start.
      if (last && (s.at < last.at || (s.at === last.at && (s.kind === "clock" || last.kind !== "clock")))) continue;
      if (!this.stretches.length) this.stretches.push(new Stretch(s.at, [{ at: s.at, own: wrapped(s.ms), kind: s.kind }]));
      const k = this.stretchAt(s.at);
      let stretch = this.stretches[k]!;
      let own: number;
      const there = this.ownTime(stretch, s.ms, s.at);
      if (!last && !there.fits && s.at > stretch.places[stretch.places.length - 1]!.at && k === this.stretches.length - 1) {
        // Beyond all the map knows (a live stream read anew), on another clock.
        stretch = this.split(k, s, reading);
        own = stretch.places[0]!.own;
      } else if (!last) {
        own = there.own;
      } else if (this.follows(last, s)) {
        own = last.own + unwrap(last.ms, s.ms, (s.at - last.at) / this.rate);
        if (stretch !== last.stretch && there.fits) {
          own = there.own;
        } else if (stretch !== last.stretch && stretch.places[0]!.at > s.at) {
          // The clock runs on further than the probes saw: the next one starts later.
          stretch.at = s.at + 1;
          stretch = last.stretch;
        } else if (stretch !== last.stretch) {
          stretch = this.split(k, s, reading);
          own = stretch.places[0]!.own;
        }
      } else if (stretch === last.stretch && last.tracks[s.kind] && this.follows(last.tracks[s.kind]!, s)) {
        // Its own track goes on where the stamp before it stepped: a PES that its muxer sent
        // seconds after its time (FFmpeg sends the sound's last one before a drop-out only when
        // the sound comes back), or the stamp after one.
        const prior = last.tracks[s.kind]!;
        own = prior.own + unwrap(prior.ms, s.ms, (s.at - prior.at) / this.rate);
      } else if (stretch === last.stretch) {
        // A jump between two neighbouring stamps: where the next clock starts, or a new one.
        const next = this.stretches[k + 1];
        const ahead = next && this.ownTime(next, s.ms, s.at);
        if (ahead?.fits) {
          next!.at = s.at;
          stretch = next!;
          own = ahead.own;
        } else {
          stretch = this.split(k, s, reading);
          own = stretch.places[0]!.own;
        }
      } else if (there.fits) {
        own = there.own; // the jump the map knew
      } else {
        stretch = this.split(k, s, reading);
        own = stretch.places[0]!.own;
      }
      const same = last?.stretch === stretch;
      const seen = same ? last.seen : {};
      widen(seen, s.kind, own);
      const tracks = same ? last.tracks : {};
      tracks[s.kind] = { at: s.at, ms: s.ms, own };
      reading.last = { at: s.at, kind: s.kind, ms: s.ms, own, stretch, seen, tracks };
      stretch.add({ at: s.at, own, kind: s.kind }, apart);
    }
    this.layout();
    if (this.live) this.forget();
  }

  /**
   * Cuts stretch `k` where stamp `s`, whose clock is new, lies: what the map knew of it from
   * there on moves to the new stretch, on the new clock.
   */
  private split(k: number, s: Stamp, reading: Reading): Stretch {
    const old = this.stretches[k]!;
    const moved = old.places.splice(old.placeBefore(s.at - 1) + 1);
    const own = wrapped(s.ms);
    // The places after the jump were taken on the old clock; their steps from one to the next
    // hold on the new one.
    const places: Place[] = [{ at: s.at, own, kind: s.kind }];
    let previous = { at: s.at, own };
    for (const p of moved) {
      if (p.at === s.at) continue;
      const next = previous.own + unwrap(previous.own, p.own, (p.at - previous.at) / this.rate);
      places.push({ at: p.at, own: next, kind: p.kind });
      previous = { at: p.at, own: next };
    }
    // The old stretch's media is what lies before the jump: its places, and what this reading
    // saw of it that the places leave out.
    old.bounds = {};
    for (const p of old.places) old.bound(p);
    const seen = reading.last?.stretch === old ? reading.last.seen : {};
    for (const kind of ["video", "audio"] as const) {
      for (const own of [seen[kind]?.first, seen[kind]?.last]) if (own !== undefined) widen(old.bounds, kind, own);
    }
    const added = new Stretch(s.at, places);
    this.stretches.splice(k + 1, 0, added);
    return added;
  }

  /** Lays the stretches end to end, the first where its own clock puts it. */
  layout(): void {
    for (let i = 1; i < this.stretches.length; i++) {
      const before = this.stretches[i - 1]!;
      const s = this.stretches[i]!;
      // Whole milliseconds, as the demuxer gives its times, so that samples stay on whole ones.
      s.offset = Math.round(before.ends + before.offset + this.frame - s.begins);
    }
  }

  /** A live map forgets stretches and places far behind what it receives. */
  private forget(): void {
    while (this.stretches.length > LIVE_STRETCHES) this.stretches.shift();
    for (const s of this.stretches) if (s.places.length > LIVE_PLACES) s.places.splice(0, s.places.length - LIVE_PLACES);
    const s = this.stretches[this.stretches.length - 1]!;
    const a = s.places[0]!;
    const b = s.places[s.places.length - 1]!;
    if (b.own - a.own > 1000 && b.at > a.at) this.rate = (b.at - a.at) / (b.own - a.own);
  }

  /** The places of stretch `i` on the timeline, in stream order, ending where it ends. */
  private placesOf(i: number): { at: number; time: number }[] {
    const s = this.stretches[i]!;
    const next = this.stretches[i + 1];
    const end = { at: next ? next.at : this.size, own: next ? s.ends : s.media };
    // A time written out of order (a clock reference behind the media) never moves a place back.
    const places: { at: number; time: number }[] = [];
    for (const p of [...s.places, end]) places.push({ at: p.at, time: Math.max(p.own + s.offset, places[places.length - 1]?.time ?? -Infinity) });
    return places;
  }

  /** The places on either side of timeline time `time`. */
  private around(time: number): [{ at: number; time: number }, { at: number; time: number }] {
    let i = 0;
    while (i + 1 < this.stretches.length && this.stretches[i + 1]!.begins + this.stretches[i + 1]!.offset <= time) i++;
    const places = this.placesOf(i);
    let low = 0;
    let high = places.length - 1;
    while (low + 1 < high) {
      const middle = (low + high) >> 1;
      if (places[middle]!.time <= time) low = middle;
      else high = middle;
    }
    return [places[low]!, places[Math.max(low, high)]!];
  }

  /** Where the file holds timeline time `time`, by the places around it. */
  bytesAt(time: number): number {
    const [a, b] = this.around(time);
    if (b.time <= a.time || time <= a.time) return a.at;
    return Math.round(a.at + ((Math.min(time, b.time) - a.time) * (b.at - a.at)) / (b.time - a.time));
  }

  /** Bytes per millisecond around timeline time `time`. */
  rateAt(time: number): number {
    const [a, b] = this.around(time);
    return b.time > a.time + 1000 ? (b.at - a.at) / (b.time - a.time) : this.rate;
  }
}

export type ReadBytes = (first: number, last: number) => Promise<Uint8Array>;

/**
 * Maps the times of a transport stream of `size` bytes whose packets of `packet` bytes start
 * at `sync`. `head` and `tail` are the file's first and last bytes, already read; `read` reads
 * more. Undefined when no time is found at all.
 */
export async function mapTimes(read: ReadBytes, size: number, packet: number, sync: number, head: Uint8Array, tail: Uint8Array): Promise<TimeMap | undefined> {
  const whole = (offset: number) => sync + Math.ceil(Math.max(0, offset - sync) / packet) * packet;
  const headStamps = stampsIn(head, 0, packet, sync);
  const tailBase = size - tail.length;
  const tailStamps = tailBase <= 0 ? [] : stampsIn(tail, tailBase, packet, whole(tailBase) - tailBase);
  let reads = 0;
  // The stamps from `offset` on, before byte `limit`: it reads on while it finds none.
  const probe = async (offset: number, limit: number): Promise<Stamp[]> => {
    const bytes = Math.floor(PROBE_BYTES / packet) * packet;
    for (let first = whole(offset); first < limit && reads < BUDGET; first += bytes) {
      const last = Math.min(size, limit, first + bytes) - 1;
      reads++;
      const found = stampsIn(await read(first, last), first, packet, 0).filter((s) => s.at < limit);
      if (found.length) return found;
    }
    return [];
  };

  const probes: Stamp[][] = [headStamps];
  const from = head.length;
  const to = Math.max(from, tailBase);
  const spread = Math.min(SPREAD - 1, Math.floor((to - from) / PROBE_BYTES));
  for (let i = 1; i <= spread; i++) {
    const at = from + ((to - from) * i) / (spread + 1);
    probes.push(await probe(at, Math.min(to, at + (to - from) / (spread + 1))));
  }
  // The tail may overlap the head in a file of less than twice their size.
  const headEnd = headStamps[headStamps.length - 1]?.at ?? -1;
  probes.push(tailStamps.filter((s) => s.at > headEnd));
  const found = probes.filter((p) => p.length > 0);
  if (!found.length) return undefined;

  // The usual pace: bytes per millisecond between and within probes, where the time moved on,
  // by the clock references where the stream has them, else by the picture's or the sound's.
  const kinds: StampKind[] = ["clock", "video", "audio"];
  const lead = kinds.find((kind) => found.some((p) => p.some((s) => s.kind === kind)))!;
  const leads = found.map((p) => p.filter((s) => s.kind === lead)).filter((p) => p.length > 0);
  const paces: number[] = [];
  const pace = (a: Stamp, b: Stamp) => {
    const d = step(a.ms, b.ms);
    if (d > 0 && b.at > a.at) paces.push((b.at - a.at) / d);
  };
  for (let i = 0; i < leads.length; i++) {
    const p = leads[i]!;
    pace(p[0]!, p[p.length - 1]!);
    if (i > 0) pace(leads[i - 1]![leads[i - 1]!.length - 1]!, p[0]!);
  }
  const rate = median(paces) ?? 1;
  // A clock never goes back, nor moves on far faster than the bytes go by: that is a jump.
  // Far slower is worth a closer look (it may hide a jump back), but the pace alone may
  // explain it.
  const suspect = (a: Stamp, b: Stamp) => {
    const d = step(a.ms, b.ms);
    const expected = (b.at - a.at) / rate;
    return d < -JUMP_MS || d > expected * SLACK + JUMP_MS || (expected > JUMP_MS && d < expected / SLACK);
  };
  // Looks closer between two stamps whose times the pace does not explain, down to neighbouring
  // stamps, as far as the budget of reads goes.
  const settle = async (x: Stamp, y: Stamp): Promise<Stamp[]> => {
    if (!suspect(x, y) || y.at - x.at <= packet || reads >= BUDGET) return [];
    const middle = x.at + (y.at - x.at) / 2;
    let between = await probe(middle, y.at);
    // Nothing from the middle on: whatever lies between is before it.
    if (!between.length) between = await probe(x.at + packet, middle);
    if (!between.length) return [];
    return [...(await settle(x, between[0]!)), ...between, ...(await settle(between[between.length - 1]!, y))];
  };
  const all: Stamp[] = [...found[0]!];
  for (let i = 1; i < found.length; i++) {
    all.push(...(await settle(all[all.length - 1]!, found[i]![0]!)), ...found[i]!);
  }

  const frames: number[] = [];
  const picture = all.some((s) => s.kind === "video") ? "video" : "audio";
  const track = all.filter((s) => s.kind === picture);
  for (let i = 1; i < track.length; i++) {
    const d = step(track[i - 1]!.ms, track[i]!.ms);
    if (d > 0 && d <= 1000 && track[i]!.at - track[i - 1]!.at <= PROBE_BYTES) frames.push(d);
  }
  const map = new TimeMap(size, rate);
  map.frame = median(frames) ?? FRAME_MS;
  map.observe(all, {}, 0);
  return map;
}

/** A live stream's map: it starts empty and learns the stream as it arrives. */
export function liveMap(): TimeMap {
  return new TimeMap(Infinity);
}

type Sample = { dts: number; pts: number; length: number; file_position?: number };

/**
 * Moves a track's new samples onto the timeline. The demuxer keeps samples that the remuxer
 * has not taken yet and offers them again, so each is moved once. A sample without a place in
 * the stream is taken to lie at `at`. Samples placed before `start` (the remuxer's first time)
 * are left out: the remuxer would write them as times far in the future.
 */
export function placeSamples(track: { samples: Sample[]; length: number } | null, map: TimeMap, at: number, placed: WeakSet<object>, start = -Infinity): void {
  if (!track) return;
  let drop = false;
  for (const sample of track.samples) {
    if (placed.has(sample)) continue;
    placed.add(sample);
    const moved = map.place(sample.dts, sample.file_position ?? at) - sample.dts;
    sample.dts += moved;
    sample.pts += moved;
    if (sample.dts < start) drop = true;
  }
  if (!drop) return;
  const kept = track.samples.filter((s) => s.dts >= start);
  for (const sample of track.samples) if (sample.dts < start) track.length -= sample.length;
  track.samples = kept;
}
