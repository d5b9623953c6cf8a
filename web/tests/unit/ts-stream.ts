// Transport streams shaped as broadcast makes them, for the time map's tests: a picture every
// 40 ms whose key frames (every 12th) fill hundreds of kilobytes with no stamp in them, sound in
// PES of several frames, clock references every 80 ms in packets of their own, and each PES
// written 700 ms before its decoding time, as a muxer does. A stream is made of parts, each on a
// clock of its own, one after the other as a source that restarts leaves them; every PES knows
// its true time, the time of the source that made it, so a test can tell where it belongs.

import { PTS_WRAP_MS } from "../../src/ts-times";

export interface Part {
  /** Its first decoding time as written (ms). */
  from: number;
  seconds: number;
}

export interface Shape {
  frameMs: number;
  /** A key frame every so many pictures. */
  keyEvery: number;
  keyPackets: number;
  framePackets: number;
  /** Sound in PES of this many milliseconds. */
  soundMs: number;
  clockMs: number;
  /** How long before its decoding time a PES is written, and its clock reference sent. */
  delayMs: number;
  /** Spans of true time (ms from the stream's start) without sound, and without pictures. */
  silent: [number, number][];
  still: [number, number][];
  /** The sound's last PES before each span without it is sent when the sound comes back, as FFmpeg's muxer does. */
  heldBack: boolean;
}

/** About 11 Mbit/s at 25 pictures a second, key frames of 338 KB. */
export const HD: Shape = {
  frameMs: 40,
  keyEvery: 12,
  keyPackets: 1800,
  framePackets: 150,
  soundMs: (8 * 1024 * 1000) / 48000,
  clockMs: 80,
  delayMs: 700,
  silent: [],
  still: [],
  heldBack: false,
};

/** A PES of the stream: where it starts and the times it bears. */
export interface Unit {
  kind: "video" | "audio";
  at: number;
  /** Its decoding time as written (ms), and its true time. */
  ms: number;
  truth: number;
}

const VIDEO = 256;
const AUDIO = 257;

function timeBytes(prefix: number, ms: number): number[] {
  const t = Math.round(ms * 90) % 2 ** 33;
  return [
    prefix | ((Math.floor(t / 2 ** 30) & 7) << 1) | 1,
    Math.floor(t / 2 ** 22) & 255,
    ((Math.floor(t / 2 ** 15) & 127) << 1) | 1,
    Math.floor(t / 2 ** 7) & 255,
    ((t & 127) << 1) | 1,
  ];
}

function clockField(ms: number): number[] {
  const ticks = Math.round(ms * 90) % 2 ** 33;
  return [7, 0x10, Math.floor(ticks / 2 ** 25) & 255, Math.floor(ticks / 2 ** 17) & 255, Math.floor(ticks / 2 ** 9) & 255, Math.floor(ticks / 2) & 255, ((ticks & 1) << 7) | 0x7e, 0];
}

/** A PES's first packet; with a clock reference of `clock` ms in it when given, as muxers send it. */
function pesPacket(pid: number, stream: number, dts: number, pts: number, clock?: number): Uint8Array {
  const packet = new Uint8Array(188).fill(0xff);
  const both = pts !== dts;
  const field = clock === undefined ? [] : clockField(clock);
  const header = [0x47, 0x40 | (pid >> 8), pid & 255, field.length ? 0x30 : 0x10, ...field, 0, 0, 1, stream, 0, 0, 0x80, both ? 0xc0 : 0x80, both ? 10 : 5];
  packet.set([...header, ...timeBytes(both ? 0x30 : 0x20, pts), ...(both ? timeBytes(0x10, dts) : [])]);
  return packet;
}

/** A packet that only carries a clock reference, for when no picture starts in time. */
function clockPacket(ms: number): Uint8Array {
  const packet = new Uint8Array(188).fill(0xff);
  packet.set([0x47, VIDEO >> 8, VIDEO & 255, 0x20, 183, ...clockField(ms).slice(1)]);
  return packet;
}

function morePacket(pid: number): Uint8Array {
  const packet = new Uint8Array(188);
  packet.set([0x47, pid >> 8, pid & 255, 0x10]);
  return packet;
}

const within = (spans: [number, number][], t: number) => spans.some(([a, b]) => t >= a && t < b);

/** A stream made of `parts`, shaped as `shape` says, and its PES in stream order. */
export function stream(parts: Part[], shape: Partial<Shape> = {}): { bytes: Uint8Array; units: Unit[] } {
  const s: Shape = { ...HD, ...shape };
  type Event = { mux: number; write: () => void };
  let bytes = new Uint8Array(1 << 20);
  const units: Unit[] = [];
  let at = 0;
  let begin = 0;
  const put = (packet: Uint8Array) => {
    if (at + 188 > bytes.length) {
      const larger = new Uint8Array(bytes.length * 2);
      larger.set(bytes);
      bytes = larger;
    }
    bytes.set(packet, at);
    at += 188;
  };
  const more = { video: morePacket(VIDEO), audio: morePacket(AUDIO) };
  for (const part of parts) {
    const length = part.seconds * 1000;
    const raw = (truth: number) => (part.from + truth - begin + PTS_WRAP_MS) % PTS_WRAP_MS;
    const events: Event[] = [];
    // A clock reference rides in the next picture's first packet when one starts within the
    // clock's interval, else in a packet of its own.
    let due: number | undefined;
    for (let t = begin - s.delayMs; t < begin + length - s.delayMs; t += s.clockMs) {
      const tick = t;
      events.push({
        mux: tick,
        write: () => {
          if (due !== undefined) put(clockPacket(raw(due)));
          due = tick;
        },
      });
    }
    for (let i = 0, t = begin; t < begin + length; i++, t += s.frameMs) {
      if (within(s.still, t)) continue;
      const truth = t;
      const packets = i % s.keyEvery === 0 ? s.keyPackets : s.framePackets;
      events.push({
        mux: truth - s.delayMs,
        write: () => {
          units.push({ kind: "video", at, ms: raw(truth), truth });
          put(pesPacket(VIDEO, 0xe0, raw(truth), raw(truth + 2 * s.frameMs), due === undefined ? undefined : raw(due)));
          due = undefined;
          for (let j = 1; j < packets; j++) put(more.video);
        },
      });
    }
    for (let t = begin; t < begin + length; t += s.soundMs) {
      if (within(s.silent, t)) continue;
      const truth = t;
      const held = s.heldBack ? s.silent.find(([a]) => truth < a && truth + s.soundMs >= a) : undefined;
      events.push({
        mux: (held ? held[1] : truth) - s.delayMs,
        write: () => {
          units.push({ kind: "audio", at, ms: raw(truth), truth });
          put(pesPacket(AUDIO, 0xc0, raw(truth), raw(truth)));
          put(more.audio);
        },
      });
    }
    events.sort((a, b) => a.mux - b.mux);
    for (const event of events) event.write();
    if (due !== undefined) put(clockPacket(raw(due)));
    begin += length;
  }
  return { bytes: bytes.subarray(0, at), units };
}
