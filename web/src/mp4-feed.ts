// Plays a fragmented MP4 file through Media Source, read piece by piece with byte ranges from
// an address the page can fetch. The webview's own media player cannot read the local file
// protocol, and reading an hour-long copy whole before it plays would cost its size in memory.
// The files are as FFmpeg writes them with frag_keyframe+empty_moov+default_base_moof: ftyp and
// moov (no samples), one moof/mdat pair from each video key frame on, and at the end an mfra
// index of those key frames, which is where a seek starts reading.

import { concat } from "./bytes";
import { append, type Container, Feeding, type MediaFeed, readRange } from "./media-feed";

/** Bytes read first: the file's head holds ftyp and moov, usually in a few kilobytes. */
const HEAD_BYTES = 64 * 1024;

interface Box {
  type: string;
  /** Offsets in the bytes the box was read from. */
  start: number;
  end: number;
  /** Where its content starts. */
  body: number;
}

/** The boxes in bytes [from, to); a box that runs past `to` is listed with its full end. */
export function boxesIn(bytes: Uint8Array, from = 0, to = bytes.length): Box[] {
  const view = new DataView(bytes.buffer, bytes.byteOffset, bytes.byteLength);
  const boxes: Box[] = [];
  let at = from;
  while (at + 8 <= to) {
    let size = view.getUint32(at);
    let body = at + 8;
    if (size === 1) {
      if (at + 16 > to) break;
      size = Number(view.getBigUint64(at + 8));
      body = at + 16;
    } else if (size === 0) {
      size = to - at;
    }
    if (size < body - at) break;
    const type = String.fromCharCode(bytes[at + 4]!, bytes[at + 5]!, bytes[at + 6]!, bytes[at + 7]!);
    boxes.push({ type, start: at, end: at + size, body });
    at += size;
  }
  return boxes;
}

function child(bytes: Uint8Array, box: Box, type: string, skip = 0): Box | undefined {
  return boxesIn(bytes, box.body + skip, Math.min(box.end, bytes.length)).find((b) => b.type === type);
}

function children(bytes: Uint8Array, box: Box, type: string): Box[] {
  return boxesIn(bytes, box.body, Math.min(box.end, bytes.length)).filter((b) => b.type === type);
}

function path(bytes: Uint8Array, box: Box | undefined, ...types: string[]): Box | undefined {
  for (const type of types) box = box && child(bytes, box, type);
  return box;
}

function u8(bytes: Uint8Array, at: number): number {
  return bytes[at] ?? 0;
}

function u32(bytes: Uint8Array, at: number): number {
  return ((u8(bytes, at) << 24) | (u8(bytes, at + 1) << 16) | (u8(bytes, at + 2) << 8) | u8(bytes, at + 3)) >>> 0;
}

function u64(bytes: Uint8Array, at: number): number {
  return u32(bytes, at) * 2 ** 32 + u32(bytes, at + 4);
}

function setU32(bytes: Uint8Array, at: number, value: number): void {
  new DataView(bytes.buffer, bytes.byteOffset, bytes.byteLength).setUint32(at, value);
}

function setU64(bytes: Uint8Array, at: number, value: number): void {
  setU32(bytes, at, Math.floor(value / 2 ** 32));
  setU32(bytes, at + 4, value % 2 ** 32);
}

function hex2(n: number): string {
  return n.toString(16).padStart(2, "0");
}

export interface Track {
  id: number;
  timescale: number;
  /** "vide" or "soun". */
  kind: string;
  /** The codec as Media Source names it, or undefined when this reader does not know it. */
  codec: string | undefined;
  defaultDuration: number;
  /** The sound's channels and sample rate; 0 for a picture. */
  channels: number;
  rate: number;
}

/** The audio codec of an esds box: "mp4a.40.<object type>" for AAC, else "mp4a.<indication>". */
function esdsCodec(bytes: Uint8Array, esds: Box): string | undefined {
  let at = esds.body + 4;
  const end = Math.min(esds.end, bytes.length);
  // Descriptors: a tag, a size in 7-bit groups, then the content.
  const descriptor = (): { tag: number; body: number; end: number } | undefined => {
    if (at >= end) return undefined;
    const tag = u8(bytes, at++);
    let size = 0;
    for (let i = 0; i < 4; i++) {
      const b = u8(bytes, at++);
      size = (size << 7) | (b & 0x7f);
      if (!(b & 0x80)) break;
    }
    return { tag, body: at, end: at + size };
  };
  const es = descriptor();
  if (es?.tag !== 3) return undefined;
  const flags = u8(bytes, at + 2);
  at += 3;
  if (flags & 0x80) at += 2;
  if (flags & 0x40) at += 1 + u8(bytes, at);
  if (flags & 0x20) at += 2;
  const config = descriptor();
  if (config?.tag !== 4) return undefined;
  const indication = u8(bytes, config.body);
  if (indication !== 0x40) return `mp4a.${hex2(indication).toUpperCase()}`;
  at = config.body + 13;
  const specific = descriptor();
  if (specific?.tag !== 5) return "mp4a.40.2";
  let objectType = u8(bytes, specific.body) >> 3;
  if (objectType === 31) objectType = 32 + (((u8(bytes, specific.body) & 7) << 3) | (u8(bytes, specific.body + 1) >> 5));
  return `mp4a.40.${objectType}`;
}

function sampleEntryCodec(bytes: Uint8Array, entry: Box): string | undefined {
  switch (entry.type) {
    case "avc1":
    case "avc3": {
      const avcC = child(bytes, entry, "avcC", 78);
      if (!avcC) return undefined;
      const b = avcC.body;
      return `${entry.type}.${hex2(u8(bytes, b + 1))}${hex2(u8(bytes, b + 2))}${hex2(u8(bytes, b + 3))}`;
    }
    case "mp4a": {
      const esds = child(bytes, entry, "esds", 28);
      return esds && esdsCodec(bytes, esds);
    }
    case "ac-3":
    case "ec-3":
      return entry.type;
    case "Opus":
      return "opus";
    default:
      return undefined;
  }
}

export interface Movie {
  /** Bytes [0, initEnd) are the initialisation segment: ftyp and moov. */
  initEnd: number;
  tracks: Track[];
}

/** The movie of a fragmented file's head, or undefined when these bytes hold none. */
export function readMovie(head: Uint8Array): Movie | undefined {
  const top = boxesIn(head);
  const moov = top.find((b) => b.type === "moov");
  if (!moov || moov.end > head.length || !child(head, moov, "mvex")) return undefined;
  const defaults = new Map<number, number>();
  for (const trex of children(head, child(head, moov, "mvex")!, "trex")) {
    defaults.set(u32(head, trex.body + 4), u32(head, trex.body + 12));
  }
  const tracks: Track[] = [];
  for (const trak of children(head, moov, "trak")) {
    const tkhd = child(head, trak, "tkhd");
    const mdhd = path(head, trak, "mdia", "mdhd");
    const hdlr = path(head, trak, "mdia", "hdlr");
    const stsd = path(head, trak, "mdia", "minf", "stbl", "stsd");
    if (!tkhd || !mdhd || !hdlr || !stsd) return undefined;
    const id = u32(head, tkhd.body + (u8(head, tkhd.body) === 1 ? 20 : 12));
    const timescale = u32(head, mdhd.body + (u8(head, mdhd.body) === 1 ? 20 : 12));
    const kind = String.fromCharCode(...head.subarray(hdlr.body + 8, hdlr.body + 12));
    const entry = boxesIn(head, stsd.body + 8, Math.min(stsd.end, head.length))[0];
    if (!timescale || !entry) return undefined;
    // An audio sample entry names its channel count after 16 bytes of fields, and its sample
    // rate (the whole part of a 16.16 number) after 24.
    const sound = (at: number) => (kind === "soun" ? (u8(head, entry.body + at) << 8) | u8(head, entry.body + at + 1) : 0);
    tracks.push({ id, timescale, kind, codec: sampleEntryCodec(head, entry), defaultDuration: defaults.get(id) ?? 0, channels: sound(16), rate: sound(24) });
  }
  return tracks.length ? { initEnd: moov.end, tracks } : undefined;
}

/** The Media Source type for the tracks: with their codecs where all are known, else bare. */
export function mediaType(tracks: Track[], supported: (type: string) => boolean): string | undefined {
  const codecs = tracks.map((t) => t.codec);
  if (codecs.every((c) => c !== undefined)) {
    const full = `video/mp4; codecs="${codecs.join(",")}"`;
    if (supported(full)) return full;
  }
  return supported("video/mp4") ? "video/mp4" : undefined;
}

/** Where a track's samples of one moof start and how long they last, in its timescale. */
interface Run {
  track: Track;
  traf: Box;
  start: number;
  length: number;
}

/** A trun's samples: how many, where the first one's fields start and how far apart they lie. */
function trunSamples(bytes: Uint8Array, trun: Box): { durations: boolean; count: number; first: number; stride: number } {
  const flags = u32(bytes, trun.body) & 0xffffff;
  return {
    durations: (flags & 0x100) !== 0,
    count: u32(bytes, trun.body + 4),
    first: trun.body + 8 + (flags & 0x01 ? 4 : 0) + (flags & 0x04 ? 4 : 0),
    stride: [0x100, 0x200, 0x400, 0x800].filter((f) => flags & f).length * 4,
  };
}

/** The runs of a moof's tracks that `tracks` names. */
export function runsOf(bytes: Uint8Array, moof: Box, tracks: Track[]): Run[] {
  const runs: Run[] = [];
  for (const traf of children(bytes, moof, "traf")) {
    const tfhd = child(bytes, traf, "tfhd");
    const tfdt = child(bytes, traf, "tfdt");
    if (!tfhd || !tfdt) continue;
    const track = tracks.find((t) => t.id === u32(bytes, tfhd.body + 4));
    if (!track) continue;
    const tfhdFlags = u32(bytes, tfhd.body) & 0xffffff;
    let at = tfhd.body + 8;
    if (tfhdFlags & 0x01) at += 8;
    if (tfhdFlags & 0x02) at += 4;
    const defaultDuration = tfhdFlags & 0x08 ? u32(bytes, at) : track.defaultDuration;
    const start = u8(bytes, tfdt.body) === 1 ? u64(bytes, tfdt.body + 4) : u32(bytes, tfdt.body + 4);
    let length = 0;
    for (const trun of children(bytes, traf, "trun")) {
      const { durations, count, first, stride } = trunSamples(bytes, trun);
      for (let i = 0, sample = first; i < count; i++, sample += stride) length += durations ? u32(bytes, sample) : defaultDuration;
    }
    runs.push({ track, traf, start, length });
  }
  return runs;
}

/** Where each track's samples of one moof start and end, in seconds. */
export function fragmentTimes(bytes: Uint8Array, moof: Box, tracks: Track[]): { start: number; end: number } | undefined {
  const runs = runsOf(bytes, moof, tracks);
  if (!runs.length) return undefined;
  return {
    start: Math.min(...runs.map((r) => r.start / r.track.timescale)),
    end: Math.max(...runs.map((r) => (r.start + r.length) / r.track.timescale)),
  };
}

function boxOf(type: string, ...content: Uint8Array[]): Uint8Array {
  const head = new Uint8Array(8);
  setU32(head, 0, 8 + content.reduce((n, c) => n + c.length, 0));
  for (let i = 0; i < 4; i++) head[4 + i] = type.charCodeAt(i);
  return concat([head, ...content]);
}

function words(...values: number[]): Uint8Array {
  const out = new Uint8Array(values.length * 4);
  values.forEach((v, i) => setU32(out, i * 4, v));
  return out;
}

/** Samples of one AAC frame. */
const AAC_FRAME = 1024;

/**
 * A fragment of `track` holding silent AAC frames (`frame`, one frame's bytes) from `from` to
 * `to` in the track's timescale: what fills a gap in the sound, as the remuxer of transport
 * streams fills one.
 */
export function silentFragment(track: Track, from: number, to: number, frame: Uint8Array): Uint8Array {
  const count = Math.max(1, Math.round((to - from) / AAC_FRAME));
  const samples: number[] = [];
  for (let i = 0; i < count; i++) {
    const duration = i < count - 1 ? AAC_FRAME : to - from - AAC_FRAME * (count - 1);
    // Duration, size, and flags: a frame that depends on no other.
    samples.push(duration, frame.length, 0x02000000);
  }
  const moof = (offset: number) =>
    boxOf(
      "moof",
      boxOf("mfhd", words(0, 0)),
      boxOf(
        "traf",
        // Data relative to the moof.
        boxOf("tfhd", words(0x020000, track.id)),
        boxOf("tfdt", words(0x01000000, Math.floor(from / 2 ** 32), from % 2 ** 32)),
        boxOf("trun", words(0x000701, count, offset, ...samples)),
      ),
    );
  const data = new Uint8Array(frame.length * count);
  for (let i = 0; i < count; i++) data.set(frame, i * frame.length);
  const head = moof(0);
  return concat([moof(head.length + 8), boxOf("mdat", data)]);
}

/** One silent frame of the sound of `codec` with `channels` channels, where one can be made. */
export type SilentFrame = (codec: string, channels: number) => Promise<Uint8Array | undefined>;

/**
 * Where a moof's last sound sample, when it lasts more than three AAC frames, leaves a gap once
 * it lasts one frame, in the track's timescale; with `cut`, it is made one frame long. FFmpeg's
 * MP4 copy of a recording whose sound dropped out stretches the last frame before the drop-out
 * over it. A long sample with more sound after it in the same moof (FFmpeg's copy stretches the
 * first frame over a lead) is left as it is: its silence could only be appended after that later
 * sound, and with sound appended out of order WebKitGTK now and then ended a playback at its
 * start with an error. Changes `bytes` (a copy of the file's bytes, never the file).
 */
export function longSounds(bytes: Uint8Array, moof: Box, track: Track, cut: boolean): { from: number; to: number }[] {
  const run = runsOf(bytes, moof, [track])[0];
  if (!run) return [];
  let time = run.start;
  let last: { sample: number; from: number; duration: number } | undefined;
  for (const trun of children(bytes, run.traf, "trun")) {
    const { durations, count, first, stride } = trunSamples(bytes, trun);
    if (!durations) return [];
    for (let i = 0, sample = first; i < count; i++, sample += stride) {
      const duration = u32(bytes, sample);
      last = { sample, from: time, duration };
      time += duration;
    }
  }
  if (!last || last.duration <= 3 * AAC_FRAME) return [];
  if (cut) setU32(bytes, last.sample, AAC_FRAME);
  return [{ from: last.from + AAC_FRAME, to: last.from + last.duration }];
}

/**
 * Finds gaps in the sound of fragments read one piece after another, and hands on the pieces
 * with silent fragments that fill them, each before the first fragment after its gap: a sound
 * whose next fragment starts more than three frames after it ended, or a sample stretched over
 * a drop-out. A gap the element is left with lets WebKitGTK's sound run ahead of the picture
 * after it. A moof cut by the end of a piece is held back until the next piece completes it.
 */
export class SoundGaps {
  /** Where the next box starts in the file. */
  private next = 0;
  private held: Uint8Array | undefined;
  /** Where the sound read so far ends, in its timescale. */
  private end: number | undefined;
  /** Gaps found in the last moof, to fill before the next. */
  private pending: { from: number; to: number }[] = [];
  private readonly track: Track | undefined;

  constructor(
    tracks: Track[],
    private readonly silence: SilentFrame,
  ) {
    this.track = tracks.find((t) => t.kind === "soun" && t.codec?.startsWith("mp4a.40.") && t.channels > 0);
  }

  /** Reading starts anew at byte `at`, a box's start. */
  restart(at: number): void {
    this.next = at;
    this.held = undefined;
    this.end = undefined;
    this.pending = [];
  }

  /** What to append for `bytes` read from `position`, in order. */
  async split(bytes: Uint8Array, position: number): Promise<Uint8Array[]> {
    const track = this.track;
    if (!track || this.next < position - (this.held?.length ?? 0)) return [bytes];
    let from = position;
    if (this.held) {
      bytes = concat([this.held, bytes]);
      from -= this.held.length;
      this.held = undefined;
    }
    const out: Uint8Array[] = [];
    let cut = 0;
    while (this.next - from + 8 <= bytes.length) {
      const at = this.next - from;
      const box = boxesIn(bytes, at, Math.min(at + 16, bytes.length))[0];
      if (!box || box.end <= box.start) {
        // Not the boxes this reader knows: the sound is handed on as it is.
        this.next = -Infinity;
        break;
      }
      if (box.type === "moof") {
        if (box.end > bytes.length) break;
        const run = runsOf(bytes, box, [track])[0];
        if (run && this.end !== undefined && run.start - this.end > 3 * AAC_FRAME) this.pending.push({ from: this.end, to: run.start });
        const stretched = longSounds(bytes, box, track, false).length > 0;
        // The library with the silent frames loads only for a file that needs them.
        const frame = this.pending.length || stretched ? await this.silence(track.codec!, track.channels) : undefined;
        if (frame && this.pending.length) {
          out.push(bytes.subarray(cut, at), ...this.pending.map((gap) => silentFragment(track, gap.from, gap.to, frame)));
          cut = at;
        }
        this.pending = frame && stretched ? longSounds(bytes, box, track, true) : [];
        if (run) this.end = run.start + run.length;
      }
      this.next += box.end - box.start;
    }
    const at = this.next - from;
    // A moof, or a box's head, that the next piece completes.
    if (at >= 0 && at < bytes.length && (at + 8 > bytes.length || boxesIn(bytes, at, at + 8)[0]?.type === "moof")) this.held = bytes.slice(at);
    out.push(bytes.subarray(cut, this.held ? at : bytes.length));
    return out.filter((piece) => piece.length > 0);
  }
}

/**
 * Moves a video track's first sample, when it is stretched over a lead, to just before the
 * second one with an ordinary duration. FFmpeg's MP4 copy of a recording that starts between
 * key frames holds its first key frame for the seconds of sound before it; WebKitGTK's media
 * source counts that frame as one frame long and leaves a gap that playback never crosses.
 * Changes `bytes` (a copy of the file's bytes, never the file).
 */
export function levelLead(bytes: Uint8Array, moof: Box, tracks: Track[]): void {
  for (const traf of children(bytes, moof, "traf")) {
    const tfhd = child(bytes, traf, "tfhd");
    const tfdt = child(bytes, traf, "tfdt");
    const trun = child(bytes, traf, "trun");
    if (!tfhd || !tfdt || !trun) continue;
    if (tracks.find((t) => t.id === u32(bytes, tfhd.body + 4))?.kind !== "vide") continue;
    const flags = u32(bytes, trun.body) & 0xffffff;
    if (!(flags & 0x100) || u32(bytes, trun.body + 4) < 2) continue;
    const first = trun.body + 8 + (flags & 0x01 ? 4 : 0) + (flags & 0x04 ? 4 : 0);
    const stride = [0x100, 0x200, 0x400, 0x800].filter((f) => flags & f).length * 4;
    const lead = u32(bytes, first);
    const ordinary = u32(bytes, first + stride);
    if (ordinary === 0 || lead <= 2 * ordinary) continue;
    setU32(bytes, first, ordinary);
    if (u8(bytes, tfdt.body) === 1) setU64(bytes, tfdt.body + 4, u64(bytes, tfdt.body + 4) + lead - ordinary);
    else setU32(bytes, tfdt.body + 4, u32(bytes, tfdt.body + 4) + lead - ordinary);
  }
}

/** Where each of a moof's tracks starts, in seconds, by track id. */
function trackStarts(bytes: Uint8Array, moof: Box): Map<number, number> {
  const starts = new Map<number, number>();
  for (const traf of children(bytes, moof, "traf")) {
    const tfhd = child(bytes, traf, "tfhd");
    const tfdt = child(bytes, traf, "tfdt");
    if (!tfhd || !tfdt) continue;
    starts.set(u32(bytes, tfhd.body + 4), u8(bytes, tfdt.body) === 1 ? u64(bytes, tfdt.body + 4) : u32(bytes, tfdt.body + 4));
  }
  return starts;
}

export interface SeekPoint {
  /** Seconds, in the file's own time. */
  time: number;
  /** Where its moof starts in the file. */
  offset: number;
}

/** The key frames an mfra box lists for the first video track (else the first track). */
export function readIndex(bytes: Uint8Array, mfra: Box, tracks: Track[]): SeekPoint[] {
  const tables = children(bytes, mfra, "tfra");
  const trackOf = (tfra: Box) => tracks.find((t) => t.id === u32(bytes, tfra.body + 4));
  const tfra = tables.find((t) => trackOf(t)?.kind === "vide") ?? tables.find((t) => trackOf(t));
  if (!tfra) return [];
  const timescale = trackOf(tfra)!.timescale;
  const wide = u8(bytes, tfra.body) === 1;
  const sizes = u32(bytes, tfra.body + 8);
  const skip = (((sizes >> 4) & 3) + 1) + (((sizes >> 2) & 3) + 1) + ((sizes & 3) + 1);
  const count = u32(bytes, tfra.body + 12);
  const points: SeekPoint[] = [];
  let at = tfra.body + 16;
  for (let i = 0; i < count && at < tfra.end; i++) {
    const time = wide ? u64(bytes, at) : u32(bytes, at);
    const offset = wide ? u64(bytes, at + 8) : u32(bytes, at + 4);
    points.push({ time: time / timescale, offset });
    at += (wide ? 16 : 8) + skip;
  }
  return points;
}

/** The last point at or before `time`. */
export function seekPointFor(points: SeekPoint[], time: number): SeekPoint | undefined {
  let found: SeekPoint | undefined;
  for (const point of points) {
    if (point.time > time) break;
    found = point;
  }
  return found;
}

/**
 * Starts playing the fragmented MP4 file at `url` in `video` through Media Source. The feed
 * exists at once, so that it can be destroyed while it still reads the file's head.
 */
export function feedFragmentedMp4(video: HTMLVideoElement, url: string, silence: SilentFrame): MediaFeed {
  const feeding = new Feeding(video);
  return feeding.feed((f) => startFeed(f, url, silence));
}

async function startFeed(feeding: Feeding, url: string, silence: SilentFrame): Promise<boolean> {
  const stop = feeding.stop.signal;
  if (typeof MediaSource === "undefined") return false;
  let head = await readRange(url, 0, HEAD_BYTES - 1, stop);
  const moov = boxesIn(head.bytes).find((b) => b.type === "moov");
  if (moov && moov.end > head.bytes.length && moov.end <= head.size) {
    head = await readRange(url, 0, moov.end - 1, stop);
  }
  const movie = readMovie(head.bytes);
  const type = movie && mediaType(movie.tracks, (t) => MediaSource.isTypeSupported(t));
  if (!movie || !type) return false;
  const size = head.size;

  // The index and the end of the media data, from the mfra box that mfro at the end points to.
  let points: SeekPoint[] = [];
  let dataEnd = size;
  let duration = NaN;
  if (size >= movie.initEnd + 16) {
    const tail = await readRange(url, size - 16, size - 1, stop);
    const mfro = boxesIn(tail.bytes)[0];
    const mfraSize = mfro?.type === "mfro" ? u32(tail.bytes, mfro.body + 4) : 0;
    if (mfraSize >= 16 && mfraSize <= size - movie.initEnd) {
      const mfraBytes = (await readRange(url, size - mfraSize, size - 1, stop)).bytes;
      const mfra = boxesIn(mfraBytes)[0];
      if (mfra?.type === "mfra") {
        dataEnd = size - mfraSize;
        points = readIndex(mfraBytes, mfra, movie.tracks).filter((p) => p.offset >= movie.initEnd && p.offset < dataEnd);
      }
    }
  }
  // The last fragment's end is the duration; its moof is small, so one read holds it.
  const lastPoint = points[points.length - 1];
  if (lastPoint) {
    const piece = await readRange(url, lastPoint.offset, Math.min(lastPoint.offset + HEAD_BYTES, dataEnd) - 1, stop);
    const moof = boxesIn(piece.bytes)[0];
    const times = moof?.type === "moof" ? fragmentTimes(piece.bytes, moof, movie.tracks) : undefined;
    if (times) duration = times.end;
  }
  // Playback starts where the picture does, at 0, so that the element never has to seek to
  // its start. Sound before the first picture is left out.
  let origin = 0;
  const first = boxesIn(head.bytes, movie.initEnd).find((b) => b.type === "moof");
  if (first && first.end <= head.bytes.length) {
    const start = head.bytes.slice(first.start, first.end);
    const moof = boxesIn(start)[0]!;
    levelLead(start, moof, movie.tracks);
    const starts = trackStarts(start, moof);
    const lead = movie.tracks.find((t) => t.kind === "vide") ?? movie.tracks[0]!;
    origin = (starts.get(lead.id) ?? 0) / lead.timescale;
  }
  if (feeding.destroyed) return false;

  const source = await feeding.open();
  if (Number.isFinite(duration)) source.duration = Math.max(0, duration - origin);
  const buffer = source.addSourceBuffer(type);
  buffer.timestampOffset = -origin;
  const init = head.bytes.subarray(0, movie.initEnd);
  await append(buffer, init);

  // A gap in the sound would let WebKitGTK's sound run ahead of the picture after it.
  const gaps = new SoundGaps(movie.tracks, silence);
  gaps.restart(movie.initEnd);
  const container: Container = {
    seek: async (time) => {
      const point = seekPointFor(points, time + origin);
      if (!point) return undefined;
      gaps.restart(point.offset);
      // A new start in the middle of the file: the parser must not take it for the rest of the
      // piece it was reading, and WebKitGTK's parser then wants the initialisation segment again.
      Feeding.reset([buffer], -origin);
      await append(buffer, init);
      return point.offset;
    },
    take: async (bytes, position) => {
      if (position === movie.initEnd) {
        const moof = boxesIn(bytes)[0];
        if (moof?.type === "moof" && moof.end <= bytes.length) levelLead(bytes, moof, movie.tracks);
      }
      for (const part of await gaps.split(bytes, position)) {
        if (!(await feeding.fill([buffer], buffer, part))) return false;
      }
      return true;
    },
  };
  feeding.play(source, url, container, movie.initEnd, dataEnd);
  return true;
}
