// Plays a saved transport stream through Media Source with the MPEG-TS library's own demuxer and
// remuxer, read piece by piece by this reader. The library's player cannot do it in WebKitGTK:
// it starts with a seek to where both tracks have begun (never 0 in a recording that starts
// between key frames), which the media stack leaves pending for ever about one time in three
// while it is still starting; and a transport stream has no index, so the player cannot seek
// outside what it has buffered (it flushes its buffer and waits for ever). Here both tracks
// start together where the picture does (sound before it is dropped, a gap before the sound's
// first frame is filled with silence by the remuxer), so nothing needs a seek, and a seek
// reads anew from the bytes where that time lies, found by the first and last times of the
// file and checked against what the demuxer finds there.

import type { TsParts } from "./libraries";
import { AHEAD_SECONDS, append, Feeding, type MediaFeed, PIECE_BYTES, readRange } from "./media-feed";
import type { InitSegment, MediaSegment, MP4Remuxer, ProbeData, Samples, TSDemuxer } from "./ts-library.js";

/** Bytes at each end of the file read for its first and last times. */
const END_BYTES = 1 << 20;
/** A 33-bit presentation time in milliseconds wraps after this. */
const PTS_WRAP_MS = 2 ** 33 / 90;
/** How far before a seek target reading starts again when it started too late. */
const MARGIN_MS = 5000;

interface Times {
  first: number;
  last: number;
}

/** The earliest and latest presentation times (ms) of the PES headers in transport stream bytes. */
export function presentationTimes(bytes: Uint8Array, packet = 188, sync = 0): Times | undefined {
  let first = Infinity;
  let last = -Infinity;
  for (let at = sync; at + 188 <= bytes.length; at += packet) {
    if (bytes[at] !== 0x47 || !(bytes[at + 1]! & 0x40)) continue;
    const control = (bytes[at + 3]! >> 4) & 3;
    let p = at + 4;
    if (control & 2) p += 1 + bytes[at + 4]!;
    if (!(control & 1) || p + 14 > at + 188) continue;
    const stream = bytes[p + 3]!;
    const media = stream === 0xbd || (stream >= 0xc0 && stream <= 0xef);
    if (bytes[p] !== 0 || bytes[p + 1] !== 0 || bytes[p + 2] !== 1 || !media || !(bytes[p + 7]! & 0x80)) continue;
    const b = bytes.subarray(p + 9, p + 14);
    const pts = ((b[0]! >> 1) & 7) * 2 ** 30 + b[1]! * 2 ** 22 + (b[2]! >> 1) * 2 ** 15 + b[3]! * 2 ** 7 + (b[4]! >> 1);
    first = Math.min(first, pts / 90);
    last = Math.max(last, pts / 90);
  }
  return Number.isFinite(first) ? { first, last } : undefined;
}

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
}

/**
 * Drops the sound the demuxer found before the picture's first frame (`first`, the time of
 * that frame once known), so that the two tracks start together; the remuxer fills a gap
 * before the sound's first frame with silence.
 */
export function dropEarlySound(audio: Samples | null, video: Samples | null, first: { pts?: number }): void {
  if (first.pts === undefined && video?.samples.length) first.pts = video.samples[0]!.pts;
  if (!audio || first.pts === undefined) return;
  let drop = 0;
  while (drop < audio.samples.length && audio.samples[drop]!.pts < first.pts) drop++;
  for (const sample of audio.samples.splice(0, drop)) audio.length -= sample.length;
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
  const video = feeding.video;
  if (typeof MediaSource === "undefined") return false;
  const stop = feeding.stop.signal;
  const head = await readRange(url, 0, END_BYTES - 1, stop);
  const size = head.size;
  const probe: ProbeData = parts.TSDemuxer.probe(head.bytes.slice().buffer);
  if (!probe.match) return false;
  const packet = probe.ts_packet_size;
  const tail = size > END_BYTES ? await readRange(url, size - END_BYTES, size - 1, stop) : head;
  const headTimes = presentationTimes(head.bytes, packet, probe.sync_offset);
  // The tail's first whole packet, counted from the file's first.
  const tailStart = size - tail.bytes.length;
  const tailSync = (((probe.sync_offset - tailStart) % packet) + packet) % packet;
  let tailTimes = presentationTimes(tail.bytes, packet, tailSync);
  if (headTimes && tailTimes && tailTimes.last < headTimes.first) tailTimes = { first: tailTimes.first + PTS_WRAP_MS, last: tailTimes.last + PTS_WRAP_MS };
  if (feeding.destroyed) return false;

  const source = await feeding.open();
  const config = { isLive: false, fixAudioTimestampGap: true };
  const remuxer: MP4Remuxer = new parts.MP4Remuxer(config);
  remuxer._fillSilentAfterSeek = true;
  feeding.onDestroy(() => remuxer.destroy());
  const buffers = new Map<string, SourceBuffer>();
  let origin: number | undefined;
  let pass: Pass | undefined;
  // How far (element seconds) what has been appended reaches.
  let appendedUntil = 0;
  let failure: string | undefined;

  remuxer.onInitSegment = (_type, init) => pass?.queue.push({ init });
  remuxer.onMediaSegment = (_type, media) => {
    if (!pass) return;
    pass.queue.push({ media });
    if (pass.checked) return;
    // The picture's first segment, or the sound's when there is no picture, decides.
    const picture = media.type === "video" || !hasPicture(pass);
    if (!picture) return;
    if (pass.target === undefined) {
      // From the picture's first frame in decode order, where the sound's silence starts.
      origin = media.info.beginDts;
      const base = remuxer.getTimestampBase() ?? 0;
      if (tailTimes && headTimes) source.duration = Math.max(0, (tailTimes.last - base - origin) / 1000);
      pass.checked = true;
    } else if (media.info.beginPts <= pass.target || pass.offset === 0) {
      pass.checked = true;
    } else {
      pass.late = media.info.beginPts;
    }
  };

  const begin = (offset: number, target: number | undefined) => {
    pass?.demuxer.destroy();
    remuxer.seek(0);
    remuxer.insertDiscontinuity();
    const demuxer: TSDemuxer = new parts.TSDemuxer({ ...probe, sync_offset: offset === 0 ? probe.sync_offset : 0 }, config);
    for (const key of Object.keys(demuxer)) if (key.startsWith("on") && demuxer[key as `on${string}`] == null) demuxer[key as `on${string}`] = () => {};
    const created: Pass = { demuxer, offset, target, queue: [], checked: false, late: undefined, tracksKnown: false };
    demuxer.onMediaInfo = () => {
      created.tracksKnown = true;
    };
    demuxer.onError = () => {
      failure = "the recording could not be demuxed";
    };
    remuxer.bindDataSource(demuxer);
    const remux = demuxer.onDataAvailable!;
    const first: { pts?: number } = {};
    demuxer.onDataAvailable = (audio, video) => {
      if (created.tracksKnown && first.pts === undefined && !video?.samples.length && hasPicture(created)) return;
      dropEarlySound(audio, video, first);
      remux(audio, video);
    };
    pass = created;
    return offset;
  };
  feeding.onDestroy(() => pass?.demuxer.destroy());

  // Where the file holds the time `target` (ms on the remuxer's timeline), by its first and
  // last times; a whole number of packets from the first one.
  const bytesAt = (target: number): number => {
    const base = remuxer.getTimestampBase() ?? 0;
    if (!headTimes || !tailTimes || tailTimes.last <= headTimes.first) return 0;
    const fraction = Math.min(1, Math.max(0, (target + base - headTimes.first) / (tailTimes.last - headTimes.first)));
    const packets = Math.floor(((size - probe.sync_offset) * fraction) / packet);
    return probe.sync_offset + packets * packet;
  };
  const bytesPerMs = headTimes && tailTimes ? size / Math.max(1, tailTimes.last - headTimes.first) : 0;

  const bufferFor = (init: InitSegment): SourceBuffer => {
    let buffer = buffers.get(init.type);
    if (!buffer) {
      const type = init.codec ? `${init.container};codecs=${init.codec}` : init.container;
      buffer = source.addSourceBuffer(type);
      buffer.timestampOffset = -(origin ?? 0) / 1000;
      buffers.set(init.type, buffer);
    }
    return buffer;
  };

  // Appends what the pass has produced, in order, while it is still the pass to play. The
  // element takes no new buffer once media is appended, so all are made before the first.
  const drain = async (current: Pass) => {
    if (buffers.size === 0) {
      if (!current.tracksKnown) return;
      for (const segment of current.queue) if ("init" in segment) bufferFor(segment.init);
    }
    while (current.queue.length && current === pass && !feeding.destroyed && feeding.seekTo === undefined) {
      const segment = current.queue[0]!;
      const buffer = "init" in segment ? bufferFor(segment.init) : buffers.get(segment.media.type);
      const data = "init" in segment ? segment.init.data : segment.media.data;
      if (buffer && data.byteLength) {
        await feeding.makeRoom([...buffers.values()]);
        try {
          await append(buffer, data);
        } catch (error) {
          if (!(error instanceof DOMException && error.name === "QuotaExceededError")) throw error;
          await feeding.rest();
          continue;
        }
      }
      current.queue.shift();
      if ("media" in segment) appendedUntil = Math.max(appendedUntil, (segment.media.info.endDts - (origin ?? 0)) / 1000);
    }
  };

  let position = begin(0, undefined);
  const step = Math.floor(PIECE_BYTES / packet) * packet;
  feeding.run(source, async () => {
    while (!feeding.destroyed) {
      if (failure) throw new Error(failure);
      if (feeding.seekTo !== undefined && origin !== undefined) {
        const target = feeding.seekTo * 1000 + origin;
        feeding.seekTo = undefined;
        // Whatever the parsers held belongs to the old position. An ended source opens again
        // when an offset is set; only then can its parsers be reset.
        for (const buffer of buffers.values()) {
          buffer.timestampOffset = -origin / 1000;
          buffer.abort();
        }
        position = begin(bytesAt(target - MARGIN_MS), target);
        appendedUntil = 0;
      }
      const current = pass!;
      if (current.late !== undefined && current.target !== undefined) {
        // Started after the target: start again early enough to hold it.
        const back = Math.ceil(((current.late - current.target + MARGIN_MS) * bytesPerMs) / packet) * packet;
        position = begin(Math.max(0, current.offset - Math.max(back, step)), current.target);
        appendedUntil = 0;
        continue;
      }
      if (position >= size) {
        remuxer.flushStashedSamples();
        current.checked = true;
        await drain(current);
        Feeding.end(source);
        await feeding.rest();
        continue;
      }
      if (current.checked && appendedUntil - video.currentTime > AHEAD_SECONDS) {
        await feeding.rest();
        continue;
      }
      const last = Math.min(position + step, size) - 1;
      const bytes = await feeding.read(url, position, last);
      if (!bytes || current !== pass) continue;
      const whole = bytes.byteOffset === 0 && bytes.byteLength === bytes.buffer.byteLength;
      current.demuxer.parseChunks((whole ? bytes : bytes.slice()).buffer as ArrayBuffer, position);
      position = last + 1;
      if (current.checked) await drain(current);
    }
  });
  return true;
}
