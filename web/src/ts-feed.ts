// Plays a saved transport stream through Media Source with the MPEG-TS library's own demuxer and
// remuxer, read piece by piece by the shared reading loop. The library's player cannot do it in
// WebKitGTK: it starts with a seek to where both tracks have begun (never 0 in a recording that
// starts between key frames), which the media stack leaves pending for ever about one time in
// three while it is still starting; and a transport stream has no index, so the player cannot
// seek outside what it has buffered (it flushes its buffer and waits for ever). Here both tracks
// start together where the picture does (sound before it is dropped, a gap before the sound's
// first frame is filled with silence by the remuxer), so nothing needs a seek. Every sample is
// placed on the file's continuous timeline (ts-times.ts) before it is remuxed, so that a jump
// in the stream's times never leaves the element a gap or a step back; a seek reads anew from
// the bytes where the map puts that time, and checks what the demuxer finds there.

import type { TsParts } from "./libraries";
import { type Container, Feeding, type MediaFeed, PIECE_BYTES, readRange } from "./media-feed";
import type { InitSegment, MediaSegment, MP4Remuxer, ProbeData, Samples, TSDemuxer } from "./ts-library.js";
import { PictureHold, remuxInParts } from "./picture-hold";
import { type Silence, silenceOf } from "./sound-hold";
import { notePositions } from "./ts-demux";
import { mapTimes, placeSamples, type Reading, stampsIn, type TimeMap } from "./ts-times";

/** Bytes at each end of the file read first, for its first and last times. */
const END_BYTES = 1 << 20;
/** How far before a seek target reading starts, and starts again when it started too late. */
const MARGIN_MS = 5000;

type Segment = { init: InitSegment } | { media: MediaSegment };

/** One reading of the file from a byte offset: a fresh demuxer and what it has produced. */
interface Pass {
  demuxer: TSDemuxer;
  offset: number;
  /** The file time (ms on the remuxer's timeline) a seek asked for; none for the start. */
  target: number | undefined;
  queue: Segment[];
  /** Its output may be appended: it starts at or before the target. */
  checked: boolean;
  /** Where its picture starts, when that is after the target. */
  late: number | undefined;
  /** The demuxer has found every track, so the element's buffers can all be made at once. */
  tracksKnown: boolean;
  /** Where the bytes the demuxer works on were read from. */
  at: number;
  /** What this reading has shown the time map. */
  reading: Reading;
}

/** Where a reading's first picture lies, once known, and whether its sound was led in. */
export interface FirstPicture {
  pts?: number;
  led?: boolean;
}

/**
 * Drops the sound the demuxer found before the picture's first frame (`first`, the time of
 * that frame once known), so that the two tracks start together.
 */
export function dropEarlySound(audio: Samples | null, video: Samples | null, first: FirstPicture): void {
  if (first.pts === undefined && video?.samples.length) first.pts = video.samples[0]!.pts;
  if (!audio || first.pts === undefined) return;
  let drop = 0;
  while (drop < audio.samples.length && audio.samples[drop]!.pts < first.pts) drop++;
  for (const sample of audio.samples.splice(0, drop)) audio.length -= sample.length;
}

/**
 * Starts the sound where the picture's first frame shows (`first.pts`), once per reading:
 * WebKitGTK starts the element only where both tracks have begun, within 83 ms of the picture's
 * first decode time (the element's time 0), and two B-frames' delay already takes 80 ms of that;
 * the remuxer's own lead-in frame never reaches the element. The sound's first frame is moved
 * there and the time up to its second frame filled with silence, in whole frames, so the rest
 * keeps its place to within half a frame. Neither silence first nor sound that starts before
 * the picture shows: with either, WebKitGTK fed no sound to a page's audio graph.
 */
export function leadIn(audio: Samples | null, first: FirstPicture, silence: Silence | undefined, placed: WeakSet<object>): void {
  if (first.led || first.pts === undefined || !audio?.samples.length) return;
  first.led = true;
  const head = audio.samples[0]!;
  const late = head.dts - first.pts;
  if (!silence || late <= 0) return;
  const count = Math.round(late / silence.ms);
  const added: Samples["samples"] = [];
  for (let i = 1; i <= count; i++) {
    const dts = Math.round(first.pts + i * silence.ms);
    const sample = { unit: silence.frame, length: silence.frame.length, dts, pts: dts };
    placed.add(sample);
    added.push(sample);
  }
  head.dts = head.pts = first.pts;
  audio.samples.splice(1, 0, ...added);
  audio.length += count * silence.frame.length;
}

/** Where a reading's sound has come to: the end of its last frame (ms), and that frame. */
export interface SoundEnd {
  at?: number;
  unit?: Uint8Array;
}

/** A drop-out of the sound this many frames long or more is filled by the remuxer. */
const FILLED_FRAMES = 3;

/**
 * Gives the first frame after each drop-out of the sound the contents of the last frame before
 * it, in this batch or across batches (`end`). The remuxer fills a drop-out with silence, but
 * puts the frame that follows it at the drop-out's start: a blip of the sound from seconds
 * later, which this makes the sound before the drop-out, 21 ms longer; the sound after it stays
 * where it belongs. (Silence there instead, or silence filled in here, left WebKitGTK feeding no
 * more sound to a page's audio graph.)
 */
export function keepBlipsOut(audio: Samples | null, end: SoundEnd, ms: number | undefined): void {
  if (!audio?.samples.length || !ms) return;
  for (const sample of audio.samples) {
    if (end.at !== undefined && end.unit && sample.unit && sample.dts - end.at >= FILLED_FRAMES * ms) {
      audio.length += end.unit.length - sample.length;
      sample.unit = end.unit;
      sample.length = end.unit.length;
    }
    end.at = sample.dts + ms;
    end.unit = sample.unit;
  }
}

/** Starts playing the transport stream at `url` in `video`. */
export function feedTransportStream(video: HTMLVideoElement, url: string, parts: TsParts): MediaFeed {
  const feeding = new Feeding(video);
  return feeding.feed((f) => startFeed(f, url, parts));
}

function hasPicture(pass: Pass): boolean {
  return pass.queue.some((s) => "init" in s && s.init.type === "video");
}

async function startFeed(feeding: Feeding, url: string, parts: TsParts): Promise<boolean> {
  if (typeof MediaSource === "undefined") return false;
  const stop = feeding.stop.signal;
  const head = await readRange(url, 0, END_BYTES - 1, stop);
  const size = head.size;
  const probe: ProbeData = parts.TSDemuxer.probe(head.bytes.slice().buffer);
  if (!probe.match) return false;
  const packet = probe.ts_packet_size;
  const tail = size > END_BYTES ? (await readRange(url, size - END_BYTES, size - 1, stop)).bytes : head.bytes;
  const read = async (first: number, last: number) => (await readRange(url, first, last, stop)).bytes;
  const map = await mapTimes(read, size, packet, probe.sync_offset, head.bytes, tail);
  if (!map || feeding.destroyed) return false;

  const source = await feeding.open();
  const reader = new TransportStream(feeding, source, parts, probe, map);
  feeding.play(source, url, reader, 0, size, Math.floor(PIECE_BYTES / packet) * packet);
  return true;
}

/** The transport stream's side of the reading loop: its demuxer, remuxer and time map. */
class TransportStream implements Container {
  private readonly remuxer: MP4Remuxer;
  private readonly buffers = new Map<string, SourceBuffer>();
  private readonly config = { isLive: false, fixAudioTimestampGap: true };
  /**
   * The element's time 0 on the remuxer's timeline: the first picture's decode time. (Not where
   * it shows: WebKitGTK drops a picture whose decode time is before 0, and every picture after it
   * up to the next key frame.)
   */
  private origin: number | undefined;
  private pass: Pass | undefined;
  private failure: string | undefined;
  /** The element time (seconds) of a seek that came before the first picture was found. */
  private waiting: number | undefined;
  /** The sound's silent frame and frame length, for its start and its drop-outs. */
  private silence: Silence | undefined;
  /** The duration last given to the source, in seconds. */
  private duration = NaN;

  constructor(
    private readonly feeding: Feeding,
    private readonly source: MediaSource,
    private readonly parts: TsParts,
    private readonly probe: ProbeData,
    private readonly map: TimeMap,
  ) {
    const remuxer: MP4Remuxer = new parts.MP4Remuxer(this.config);
    remuxer._fillSilentAfterSeek = true;
    remuxer.onInitSegment = (_type, init) => {
      if (init.type === "audio") this.silence = silenceOf(remuxer._audioMeta, parts.AAC);
      this.pass?.queue.push({ init });
    };
    remuxer.onMediaSegment = (_type, media) => this.segment(media);
    this.remuxer = remuxer;
    feeding.onDestroy(() => {
      this.pass?.demuxer.destroy();
      remuxer.destroy();
    });
    this.begin(0, undefined);
  }

  /** The remuxer's timeline is the map's, less the first samples' decode time. */
  private get base(): number {
    return this.remuxer.getTimestampBase() ?? 0;
  }

  private segment(media: MediaSegment): void {
    const pass = this.pass;
    if (!pass) return;
    pass.queue.push({ media });
    if (pass.checked) return;
    // The picture's first segment, or the sound's when there is no picture, decides.
    if (media.type !== "video" && hasPicture(pass)) return;
    if (pass.target === undefined) {
      // From the picture's first frame in decode order, where the sound's silence starts.
      this.origin = media.info.beginDts;
      this.showDuration();
      pass.checked = true;
    } else if (media.info.beginPts <= pass.target || pass.offset === 0) {
      pass.checked = true;
    } else {
      pass.late = media.info.beginPts;
    }
  }

  /** Gives the source the map's duration, once it is known and when a jump found later moved it. */
  private showDuration(): void {
    if (this.origin === undefined) return;
    const duration = Math.max(0, (this.map.end - this.base - this.origin) / 1000);
    if (Math.abs(duration - this.duration) < 0.5) return;
    if (this.source.readyState !== "open" || [...this.buffers.values()].some((b) => b.updating)) return;
    this.source.duration = duration;
    this.duration = duration;
  }

  /** Starts a pass at byte `offset` with a fresh demuxer. */
  private begin(offset: number, target: number | undefined): number {
    this.pass?.demuxer.destroy();
    const remuxer = this.remuxer;
    remuxer.seek(0);
    remuxer.insertDiscontinuity();
    const demuxer: TSDemuxer = new this.parts.TSDemuxer({ ...this.probe, sync_offset: offset === 0 ? this.probe.sync_offset : 0 }, this.config);
    for (const key of Object.keys(demuxer)) if (key.startsWith("on") && demuxer[key as `on${string}`] == null) demuxer[key as `on${string}`] = () => {};
    const created: Pass = { demuxer, offset, target, queue: [], checked: false, late: undefined, tracksKnown: false, at: offset, reading: {} };
    demuxer.onMediaInfo = () => {
      created.tracksKnown = true;
    };
    demuxer.onError = () => {
      this.failure = "the recording could not be demuxed";
    };
    notePositions(demuxer);
    remuxer.bindDataSource(demuxer);
    const remux = demuxer.onDataAvailable!;
    const first: FirstPicture = {};
    const soundEnd: SoundEnd = {};
    const placed = new WeakSet<object>();
    const hold = new PictureHold();
    demuxer.onDataAvailable = (audio, video) => {
      // Nothing before the remuxer's first time: it would write it as a time far ahead.
      const start = remuxer.getTimestampBase() ?? this.map.start - 1000;
      placeSamples(video, this.map, created.at, placed, start);
      placeSamples(audio, this.map, created.at, placed, start);
      hold.fill(video);
      if (created.tracksKnown && first.pts === undefined && !video?.samples.length && hasPicture(created)) return;
      dropEarlySound(audio, video, first);
      leadIn(audio, first, this.silence, placed);
      keepBlipsOut(audio, soundEnd, this.silence?.ms);
      remuxInParts(remux, audio, video);
    };
    this.pass = created;
    return offset;
  }

  async seek(time: number): Promise<number | undefined> {
    // Taken by `restart`, once the first picture has given the element's time 0.
    this.waiting = time;
    return undefined;
  }

  /** Where the file holds remuxer time `time`: a whole number of packets from the first one. */
  private whereIs(time: number): number {
    const { sync_offset: sync, ts_packet_size: packet } = this.probe;
    const at = Math.min(this.map.bytesAt(time + this.base), this.map.size);
    return sync + Math.max(0, Math.floor((at - sync) / packet)) * packet;
  }

  restart(): number | undefined {
    // A seek: reading starts anew a little before its target.
    if (this.waiting !== undefined && this.origin !== undefined) {
      const target = this.waiting * 1000 + this.origin;
      this.waiting = undefined;
      Feeding.reset(this.buffers.values(), -this.origin / 1000);
      return this.begin(this.whereIs(target - MARGIN_MS), target);
    }
    const pass = this.pass!;
    if (pass.late === undefined || pass.target === undefined) return undefined;
    // Started after the target: start again early enough to hold it.
    const packet = this.probe.ts_packet_size;
    const rate = this.map.rateAt(pass.target + this.base);
    const back = Math.ceil(((pass.late - pass.target + MARGIN_MS) * rate) / packet) * packet;
    return this.begin(Math.max(0, pass.offset - Math.max(back, Math.floor(PIECE_BYTES / packet) * packet)), pass.target);
  }

  async take(bytes: Uint8Array, position: number): Promise<boolean> {
    if (this.failure) throw new Error(this.failure);
    const pass = this.pass!;
    const whole = bytes.byteOffset === 0 && bytes.byteLength === bytes.buffer.byteLength;
    pass.at = position;
    // The map learns each piece's clocks before its samples are placed.
    const { sync_offset: sync, ts_packet_size: packet } = this.probe;
    this.map.observe(stampsIn(bytes, position, packet, (((sync - position) % packet) + packet) % packet), pass.reading);
    pass.demuxer.parseChunks((whole ? bytes : bytes.slice()).buffer as ArrayBuffer, position);
    if (this.failure) throw new Error(this.failure);
    this.showDuration();
    if (pass.checked) await this.drain(pass);
    return true;
  }

  async finish(): Promise<void> {
    const pass = this.pass!;
    this.remuxer.flushStashedSamples();
    pass.checked = true;
    await this.drain(pass);
    this.showDuration();
  }

  private bufferFor(init: InitSegment): SourceBuffer {
    let buffer = this.buffers.get(init.type);
    if (!buffer) {
      const type = init.codec ? `${init.container};codecs=${init.codec}` : init.container;
      buffer = this.source.addSourceBuffer(type);
      buffer.timestampOffset = -(this.origin ?? 0) / 1000;
      this.buffers.set(init.type, buffer);
    }
    return buffer;
  }

  // Appends what the pass has produced, in order, while it is still the pass to play. The
  // element takes no new buffer once media is appended, so all are made before the first.
  private async drain(pass: Pass): Promise<void> {
    if (this.buffers.size === 0) {
      if (!pass.tracksKnown) return;
      for (const segment of pass.queue) if ("init" in segment) this.bufferFor(segment.init);
    }
    while (pass.queue.length && pass === this.pass && !this.feeding.destroyed) {
      const segment = pass.queue[0]!;
      const buffer = "init" in segment ? this.bufferFor(segment.init) : this.buffers.get(segment.media.type);
      const data = "init" in segment ? segment.init.data : segment.media.data;
      if (buffer && data.byteLength && !(await this.feeding.fill([...this.buffers.values()], buffer, data))) return;
      pass.queue.shift();
    }
  }
}
