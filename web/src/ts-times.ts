// The times of a saved transport stream laid out on one continuous timeline. A recording keeps
// the stream as it came, and live sources restart (an encoder restart, a failover, a splice):
// their presentation times can then jump forward or back anywhere in the file. Only a step
// from near 2^33 ticks to near 0 is the clock's own wrap. Playback, the duration and seeks all
// go through this map, so the element sees one steady clock from the file's first picture to
// its end, as a native player of transport streams shows it.
//
// The map is made from a few small reads: probes spread over the file give the stream's usual
// pace in bytes per millisecond; where the times between two neighbouring probes stray from
// that pace (or go back), the stretch between them is bisected until the step is found between
// two neighbouring stamps. A step the probes missed is found by the reader itself, which
// follows each track sample by sample, and is added to the map then.

/** A 33-bit presentation time, in milliseconds, wraps after this. */
export const PTS_WRAP_MS = 2 ** 33 / 90;
/** A step of more than this, either way, that the stream's own pace does not explain is a jump. */
export const JUMP_MS = 3000;
/** Bytes read at each probe. */
export const PROBE_BYTES = 64 * 1024;
/** Probes spread evenly over the file before suspect stretches are looked at closer. */
const SPREAD = 16;
/** Probes at most, so that a file whose pace keeps changing is never read whole. */
const BUDGET = 64;
/** How far the times between two probes may stray from the file's usual pace. */
const SLACK = 3;
/** The pause between the last frame before a jump and the first after it, when unknown. */
const FRAME_MS = 40;

export interface Stamp {
  /** Where its packet starts in the file. */
  at: number;
  /** Its presentation time as written, in milliseconds. */
  ms: number;
  video: boolean;
}

/**
 * The presentation times of the PES headers in transport stream bytes that start at `base` in
 * the file, whose first whole packet is at `sync` in `bytes`.
 */
export function stampsIn(bytes: Uint8Array, base = 0, packet = 188, sync = 0): Stamp[] {
  const stamps: Stamp[] = [];
  for (let at = sync; at + 188 <= bytes.length; at += packet) {
    if (bytes[at] !== 0x47 || !(bytes[at + 1]! & 0x40)) continue;
    const control = (bytes[at + 3]! >> 4) & 3;
    let p = at + 4;
    if (control & 2) p += 1 + bytes[at + 4]!;
    if (!(control & 1) || p + 14 > at + 188) continue;
    const stream = bytes[p + 3]!;
    const video = stream >= 0xe0 && stream <= 0xef;
    const media = video || stream === 0xbd || (stream >= 0xc0 && stream <= 0xdf);
    if (bytes[p] !== 0 || bytes[p + 1] !== 0 || bytes[p + 2] !== 1 || !media || !(bytes[p + 7]! & 0x80)) continue;
    const b = bytes.subarray(p + 9, p + 14);
    const pts = ((b[0]! >> 1) & 7) * 2 ** 30 + b[1]! * 2 ** 22 + (b[2]! >> 1) * 2 ** 15 + b[3]! * 2 ** 7 + (b[4]! >> 1);
    stamps.push({ at: base + at, ms: pts / 90, video });
  }
  return stamps;
}

/** `to - from` in milliseconds, taken across the clock's wrap when that makes it shorter. */
export function step(from: number, to: number): number {
  const d = to - from;
  if (d < -PTS_WRAP_MS / 2) return d + PTS_WRAP_MS;
  if (d > PTS_WRAP_MS / 2) return d - PTS_WRAP_MS;
  return d;
}

function median(values: number[]): number | undefined {
  if (!values.length) return undefined;
  const sorted = [...values].sort((a, b) => a - b);
  return sorted[Math.floor(sorted.length / 2)];
}

/** A stretch of the file on one steady clock. */
export interface Stretch {
  /** Where it starts in the file. */
  at: number;
  /** Its first time as written (ms). */
  raw: number;
  /** Its first time on the timeline (ms). */
  start: number;
  /** How long it runs, as far as the map knows (ms). */
  length: number;
  /** Known places in it: a byte offset and its time on the timeline, in file order. */
  points: { at: number; time: number }[];
}

export type ReadBytes = (first: number, last: number) => Promise<Uint8Array>;

/** Where the clocks of a stream lie on the timeline, as a `Placer` asks it. */
export interface Clocks {
  /**
   * The clock that holds a time written as `ms` near byte `at`, and where that time lies on
   * the timeline; only clocks that came after clock `after` when it is given, since a stream
   * is played forwards.
   */
  find(ms: number, at: number, after?: number): { stretch: number; time: number } | undefined;
  /**
   * A clock for a time written as `ms` near byte `at` that none holds: when `time` is given, a
   * jump the clocks did not know, after which `ms` is `time` on the timeline.
   */
  add(at: number, ms: number, time: number | undefined): { stretch: number; time: number };
}

/** The file's layout on the timeline: its stretches in file order, and the file's size. */
export class TimeMap implements Clocks {
  constructor(
    readonly stretches: Stretch[],
    readonly size: number,
    /** Bytes per millisecond over the file, for guesses where nothing closer is known. */
    readonly rate: number,
    /** Where the timeline ends (ms): the last time of the file. */
    public end: number,
  ) {}

  /** The index of the stretch holding byte `at`. */
  stretchAt(at: number): number {
    let i = 0;
    while (i + 1 < this.stretches.length && this.stretches[i + 1]!.at <= at) i++;
    return i;
  }

  /** Looks among the stretches around `at`. */
  find(ms: number, at: number, after = -1): { stretch: number; time: number } | undefined {
    const k = this.stretchAt(at);
    for (const i of [k, k + 1, k - 1, k + 2]) {
      const s = this.stretches[i];
      if (!s || i <= after) continue;
      const d = step(s.raw, ms);
      if (d >= -JUMP_MS && d <= s.length + JUMP_MS) return { stretch: i, time: s.start + d };
    }
    return undefined;
  }

  add(at: number, ms: number, time: number | undefined): { stretch: number; time: number } {
    if (time !== undefined) return { stretch: this.split(at, ms, time), time };
    // Outside what the probes saw: the clock of the stretch it lies in.
    const stretch = this.stretchAt(at);
    const s = this.stretches[stretch]!;
    return { stretch, time: s.start + step(s.raw, ms) };
  }

  /**
   * Adds a jump that the map did not know: from byte `at` the time written as `ms` is `time`
   * on the timeline; what lies after moves by as much as that time moved.
   */
  split(at: number, ms: number, time: number): number {
    const k = this.stretchAt(at);
    const s = this.stretches[k]!;
    const moved = time - (s.start + step(s.raw, ms));
    const after = s.points.filter((p) => p.at >= at).map((p) => ({ at: p.at, time: p.time + moved }));
    const length = Math.max(0, (after[after.length - 1]?.time ?? time) - time);
    s.points = s.points.filter((p) => p.at < at);
    s.length = Math.max(0, (s.points[s.points.length - 1]?.time ?? s.start) - s.start);
    const added: Stretch = { at, raw: ms, start: time, length, points: [{ at, time }, ...after] };
    for (const later of this.stretches.slice(k + 1)) {
      later.start += moved;
      for (const p of later.points) p.time += moved;
    }
    this.stretches.splice(k + 1, 0, added);
    this.end += moved;
    return k + 1;
  }

  /** The places known on the timeline, in file order, ending with the file's end. */
  private placesOf(i: number): { at: number; time: number }[] {
    const s = this.stretches[i]!;
    const next = this.stretches[i + 1];
    const end = { at: next ? next.at : this.size, time: next ? s.start + s.length : this.end };
    // A time written out of order (a picture shown after a later one) never moves a place back.
    const places: { at: number; time: number }[] = [];
    for (const p of [...s.points, end]) places.push({ at: p.at, time: Math.max(p.time, places[places.length - 1]?.time ?? -Infinity) });
    return places;
  }

  /** The places on either side of timeline time `time`. */
  private around(time: number): [{ at: number; time: number }, { at: number; time: number }] {
    let i = 0;
    while (i + 1 < this.stretches.length && this.stretches[i + 1]!.start <= time) i++;
    const places = this.placesOf(i);
    let j = 0;
    while (j + 2 < places.length && places[j + 1]!.time <= time) j++;
    return [places[j]!, places[Math.min(j + 1, places.length - 1)]!];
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

/**
 * Maps the times of a transport stream of `size` bytes whose packets of `packet` bytes start
 * at `sync`. `head` and `tail` are the file's first and last bytes, already read; `read` reads
 * more. Undefined when no time is found at all.
 */
export async function mapTimes(read: ReadBytes, size: number, packet: number, sync: number, head: Uint8Array, tail: Uint8Array): Promise<TimeMap | undefined> {
  const whole = (offset: number) => sync + Math.ceil(Math.max(0, offset - sync) / packet) * packet;
  const headStamps = stampsIn(head, 0, packet, sync);
  const tailBase = size - tail.length;
  const tailStamps = tailBase <= 0 ? headStamps : stampsIn(tail, tailBase, packet, whole(tailBase) - tailBase);
  // The picture's clock leads where there is one; a radio stream has only sound.
  const video = headStamps.some((s) => s.video) || tailStamps.some((s) => s.video);
  const lead = (stamps: Stamp[]) => stamps.filter((s) => s.video === video);
  let reads = 0;
  const probe = async (offset: number, bytes: number): Promise<Stamp[]> => {
    const first = whole(offset);
    const last = Math.min(size, first + bytes) - 1;
    if (first > last) return [];
    reads++;
    return lead(stampsIn(await read(first, last), first, packet, 0));
  };

  const probes: Stamp[][] = [lead(headStamps)];
  const from = head.length;
  const to = Math.max(from, tailBase);
  const spread = Math.min(SPREAD - 1, Math.floor((to - from) / PROBE_BYTES));
  for (let i = 1; i <= spread; i++) probes.push(await probe(from + ((to - from) * i) / (spread + 1), PROBE_BYTES));
  // The tail may overlap the head in a file of less than twice their size.
  const headEnd = headStamps[headStamps.length - 1]?.at ?? -1;
  probes.push(lead(tailStamps).filter((s) => s.at > headEnd));
  const found = probes.filter((p) => p.length > 0);
  if (!found.length) return undefined;

  // The usual pace: bytes per millisecond between and within probes, where the time moved on.
  const paces: number[] = [];
  const pace = (a: Stamp, b: Stamp) => {
    const d = step(a.ms, b.ms);
    if (d > 0 && b.at > a.at) paces.push((b.at - a.at) / d);
  };
  for (let i = 0; i < found.length; i++) {
    const p = found[i]!;
    pace(p[0]!, p[p.length - 1]!);
    if (i > 0) pace(found[i - 1]![found[i - 1]!.length - 1]!, p[0]!);
  }
  const rate = median(paces) ?? 1;
  // A clock never goes back, nor moves on far faster than the bytes go by: that is a jump.
  const jumps = (a: Stamp, b: Stamp) => {
    const d = step(a.ms, b.ms);
    return d < -JUMP_MS || d > ((b.at - a.at) / rate) * SLACK + JUMP_MS;
  };
  // Far slower is worth a closer look (it may hide a jump back), but the pace alone may
  // explain it.
  const suspect = (a: Stamp, b: Stamp) => {
    const expected = (b.at - a.at) / rate;
    return jumps(a, b) || (expected > JUMP_MS && step(a.ms, b.ms) < expected / SLACK);
  };
  // Looks closer between two probes whose times the pace does not explain, down to the stamps
  // between them, as far as the budget of reads goes.
  const settle = async (a: Stamp[], b: Stamp[]): Promise<Stamp[][]> => {
    const x = a[a.length - 1]!;
    const y = b[0]!;
    const gap = y.at - x.at;
    if (!suspect(x, y) || gap <= packet || reads >= BUDGET) return [];
    if (gap <= 2 * PROBE_BYTES) {
      const between = (await probe(x.at + packet, gap - packet)).filter((s) => s.at < y.at);
      return between.length ? [between] : [];
    }
    const middle = (await probe(x.at + gap / 2, PROBE_BYTES)).filter((s) => s.at < y.at);
    if (!middle.length) return [];
    return [...(await settle(a, middle)), middle, ...(await settle(middle, b))];
  };
  const all: Stamp[][] = [found[0]!];
  for (let i = 1; i < found.length; i++) all.push(...(await settle(found[i - 1]!, found[i]!)), found[i]!);
  const stamps = all.flat();

  const frames: number[] = [];
  for (let i = 1; i < stamps.length; i++) {
    const d = step(stamps[i - 1]!.ms, stamps[i]!.ms);
    if (d > 0 && d <= 1000 && stamps[i]!.at - stamps[i - 1]!.at <= PROBE_BYTES) frames.push(d);
  }
  const frame = median(frames) ?? FRAME_MS;
  const first = stamps[0]!;
  const stretches: Stretch[] = [];
  let current: Stretch = { at: first.at, raw: first.ms, start: first.ms, length: 0, points: [{ at: first.at, time: first.ms }] };
  stretches.push(current);
  let time = first.ms;
  for (let i = 1; i < stamps.length; i++) {
    const a = stamps[i - 1]!;
    const b = stamps[i]!;
    if (!jumps(a, b)) {
      time += step(a.ms, b.ms);
      current.length = Math.max(current.length, time - current.start);
      current.points.push({ at: b.at, time });
      continue;
    }
    time = current.start + current.length + frame;
    current = { at: b.at, raw: b.ms, start: time, length: 0, points: [{ at: b.at, time }] };
    stretches.push(current);
  }
  const map = new TimeMap(stretches, size, rate, 0);
  // The file's end, where the last sound may outlast the last picture.
  let end = current.start + current.length;
  for (const s of tailStamps) end = Math.max(end, map.find(s.ms, s.at)?.time ?? end);
  map.end = end;
  return map;
}

/**
 * The clocks of a live stream, which has no map: the first sample starts one, and each jump
 * found on the way starts another where the stream left off. Only the latest few are kept; a
 * track that crosses a jump after the other finds the new clock among them.
 */
export class LiveClocks implements Clocks {
  private readonly clocks: { raw: number; start: number }[] = [];
  private first = 0;

  find(ms: number, _at: number, after = -1): { stretch: number; time: number } | undefined {
    for (let i = this.first + this.clocks.length - 1; i >= this.first && i > after; i--) {
      const clock = this.clocks[i - this.first]!;
      const d = step(clock.raw, ms);
      if (Math.abs(d) <= JUMP_MS) return { stretch: i, time: clock.start + d };
    }
    return undefined;
  }

  add(_at: number, ms: number, time: number | undefined): { stretch: number; time: number } {
    this.clocks.push({ raw: ms, start: time ?? ms });
    if (this.clocks.length > 4) {
      this.clocks.shift();
      this.first++;
    }
    return { stretch: this.first + this.clocks.length - 1, time: time ?? ms };
  }
}

/**
 * Places one track's samples on the timeline as the demuxer finds them: each follows the one
 * before on the same clock; at a step that the pace does not explain, the clocks say where the
 * new clock lies, and a step they do not know starts a new clock just after the sample before.
 */
export class Placer {
  private last: { ms: number; time: number; stretch: number } | undefined;

  constructor(private readonly clocks: Clocks) {}

  /** The timeline time of a sample written as `ms` and found near byte `at`. */
  place(ms: number, at: number): number {
    const last = this.last;
    if (last) {
      const time = last.time + step(last.ms, ms);
      if (Math.abs(time - last.time) <= JUMP_MS) {
        this.last = { ms, time, stretch: last.stretch };
        return time;
      }
    }
    const placed = this.clocks.find(ms, at, last?.stretch) ?? this.clocks.add(at, ms, last && last.time + FRAME_MS);
    this.last = { ms, ...placed };
    return placed.time;
  }
}

type Sample = { dts: number; pts: number; file_position?: number };

/**
 * Moves a track's new samples onto the timeline. The demuxer keeps samples that the remuxer
 * has not taken yet and offers them again, so each is moved once.
 */
export function placeSamples(track: { samples: Sample[] } | null, placer: Placer, at: number, placed: WeakSet<object>): void {
  for (const sample of track?.samples ?? []) {
    if (placed.has(sample)) continue;
    placed.add(sample);
    const moved = placer.place(sample.dts, sample.file_position ?? at) - sample.dts;
    sample.dts += moved;
    sample.pts += moved;
  }
}
