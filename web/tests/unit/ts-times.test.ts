import { describe, expect, it } from "vitest";
import { mapTimes, Placer, PTS_WRAP_MS, stampsIn, type TimeMap } from "../../src/ts-times";

/** One 188-byte packet starting a PES of `stream` with a presentation time of `ms`. */
function pes(pid: number, stream: number, ms: number, adaptation = 0): number[] {
  const pts = Math.round(ms * 90) % 2 ** 33;
  const t = [
    0x21 | ((Math.floor(pts / 2 ** 30) & 7) << 1),
    Math.floor(pts / 2 ** 22) & 255,
    ((Math.floor(pts / 2 ** 15) & 127) << 1) | 1,
    Math.floor(pts / 2 ** 7) & 255,
    ((pts & 127) << 1) | 1,
  ];
  const header = [0x47, 0x40 | (pid >> 8), pid & 255, adaptation ? 0x30 : 0x10];
  const field = adaptation ? [adaptation - 1, ...new Array<number>(adaptation - 1).fill(0xff)] : [];
  const body = [0, 0, 1, stream, 0, 0, 0x80, 0x80, 5, ...t];
  return [...header, ...field, ...body, ...new Array<number>(188 - header.length - field.length - body.length).fill(0xff)];
}
/** A packet that continues a PES: no times in it. */
function more(pid: number): number[] {
  return [0x47, pid >> 8, pid & 255, 0x10, ...new Array<number>(184).fill(0)];
}

describe("the times of transport stream bytes", () => {
  it.each([
    ["video and sound, out of order", [pes(256, 0xe0, 1400), more(256), pes(257, 0xc0, 1380), pes(256, 0xe0, 1440)], [[0, 1400, true], [376, 1380, false], [564, 1440, true]]],
    ["AC-3 in a private stream, after an adaptation field", [pes(258, 0xbd, 5000, 8), more(258), pes(258, 0xbd, 5032)], [[0, 5000, false], [376, 5032, false]]],
    ["a time near the 33-bit end", [pes(256, 0xe0, 95_000_000)], [[0, 95_000_000, true]]],
    ["no PES start", [more(256), more(257)], []],
    ["a table section's start", [[0x47, 0x40, 0, 0x10, 0, 0, 0xb0, ...new Array<number>(181).fill(0xff)]], []],
  ])("%s", (_name, packets, stamps) => {
    expect(stampsIn(new Uint8Array(packets.flat())).map((s) => [s.at, s.ms, s.video])).toEqual(stamps);
  });

  it("start at the first whole packet and count from where the bytes lie in the file", () => {
    const cut = [...new Array<number>(100).fill(0x47), ...pes(256, 0xe0, 2000), ...pes(256, 0xe0, 2040)];
    expect(stampsIn(new Uint8Array(cut), 5000, 188, 100).map((s) => [s.at, s.ms])).toEqual([
      [5100, 2000],
      [5288, 2040],
    ]);
  });
});

/** Stretches of a recording: `seconds` of pictures 40 ms apart written from `from` ms on, each `packets` packets long, with a sound PES beside each. */
interface Part {
  from: number;
  seconds: number;
  packets?: number;
}

/** A recording made of `parts`, and for each of its frames where it lies and its time on a steady clock. */
function recording(parts: Part[]): { bytes: Uint8Array; frames: { at: number; time: number }[] } {
  const total = parts.reduce((sum, p) => sum + ((p.seconds * 1000) / 40) * (p.packets ?? 8), 0);
  const bytes = new Uint8Array(total * 188);
  const filler = new Uint8Array(more(256));
  const frames: { at: number; time: number }[] = [];
  let at = 0;
  let time = 0;
  for (const part of parts) {
    const count = (part.seconds * 1000) / 40;
    for (let i = 0; i < count; i++, time += 40) {
      const ms = (part.from + i * 40) % PTS_WRAP_MS;
      frames.push({ at, time });
      bytes.set(pes(256, 0xe0, ms), at);
      for (let j = 2; j < (part.packets ?? 8); j++) bytes.set(filler, (at += 188));
      bytes.set(pes(257, 0xc0, ms + 10), (at += 188));
      at += 188;
    }
  }
  return { bytes, frames };
}

/** The map of `bytes` as the reader makes it, and how many bytes it read beyond the two ends. */
async function mapOf(bytes: Uint8Array, ends = 64 * 188): Promise<{ map: TimeMap; read: number }> {
  let read = 0;
  const reader = async (first: number, last: number) => {
    read += last - first + 1;
    return bytes.slice(first, last + 1);
  };
  const head = bytes.slice(0, ends);
  const tail = bytes.slice(Math.max(0, bytes.length - ends));
  const map = await mapTimes(reader, bytes.length, 188, 0, head, tail);
  expect(map).toBeDefined();
  return { map: map!, read };
}

/** The timeline time of a recording's frame, counted from its first. */
function timeline(map: TimeMap, time: number): number {
  return time + map.stretches[0]!.start;
}

describe("the map of a recording's times", () => {
  const hour = 3_600_000;
  it.each<[string, Part[], number]>([
    ["a steady clock", [{ from: 1400, seconds: 200 }], 1],
    ["a jump ahead by an hour", [{ from: 1400, seconds: 100 }, { from: 1400 + hour + 100_000, seconds: 100 }], 2],
    ["a jump back by 5,000 s", [{ from: 5_001_400, seconds: 100 }, { from: 101_400, seconds: 100 }], 2],
    ["a jump back by a few seconds", [{ from: 60_000, seconds: 100 }, { from: 150_000, seconds: 100 }], 2],
    ["the clock's wrap, which is no jump", [{ from: PTS_WRAP_MS - 60_000, seconds: 200 }], 1],
    ["a jump across the wrap", [{ from: PTS_WRAP_MS - 60_000, seconds: 100 }, { from: 7_000_000, seconds: 100 }], 2],
    ["a pace that drops tenfold, which is no jump", [{ from: 1400, seconds: 100, packets: 40 }, { from: 101_400, seconds: 100, packets: 4 }], 1],
    ["two restarts", [{ from: 1400, seconds: 70 }, { from: 9_000_000, seconds: 70 }, { from: 500, seconds: 70 }], 3],
  ])("%s: one clock per stretch, the real length, and each time found where it lies", async (_name, parts, stretches) => {
    const { bytes, frames } = recording(parts);
    const { map } = await mapOf(bytes);
    expect(map.stretches).toHaveLength(stretches);
    const length = parts.reduce((sum, p) => sum + p.seconds * 1000, 0);
    // The last picture's time plus the sound beside it.
    expect(map.end - map.stretches[0]!.start).toBeCloseTo(length - 40 + 10, -1);
    // A seek's bytes hold pictures within a few seconds of the time asked for.
    for (const frame of frames.filter((_f, i) => i % 397 === 0)) {
      const at = map.bytesAt(timeline(map, frame.time));
      const found = [...frames].reverse().find((f) => f.at <= at) ?? frames[0]!;
      expect(Math.abs(found.time - frame.time), `${frame.time} ms`).toBeLessThanOrEqual(2000);
    }
  });

  it("reads a small part of a long recording, with or without a jump", async () => {
    for (const parts of [[{ from: 1400, seconds: 2000 }], [{ from: 1400, seconds: 1000 }, { from: 40_000_000, seconds: 1000 }]]) {
      const { bytes } = recording(parts);
      const { map, read } = await mapOf(bytes, 1 << 20);
      expect(map.stretches).toHaveLength(parts.length);
      expect(read).toBeLessThan(bytes.length / 10);
    }
  });

  it("is steady across a recording smaller than its two ends", async () => {
    const { bytes } = recording([{ from: 1400, seconds: 4 }]);
    const { map, read } = await mapOf(bytes, 1 << 20);
    expect(read).toBe(0);
    expect(map.stretches).toHaveLength(1);
    expect(map.end - map.stretches[0]!.start).toBeCloseTo(4000 - 40 + 10, -1);
  });
});

describe("samples placed on the timeline", () => {
  /** Places every picture and sound of `bytes` as the demuxer hands them over, piece by piece. */
  function play(map: TimeMap, bytes: Uint8Array, from = 0): { video: number[]; audio: number[] } {
    const placers = { video: new Placer(map), audio: new Placer(map) };
    const placed = { video: [] as number[], audio: [] as number[] };
    const piece = 5000 * 188;
    for (let at = from; at < bytes.length; at += piece) {
      for (const s of stampsIn(bytes.subarray(at, at + piece), at)) {
        const kind = s.video ? "video" : "audio";
        placed[kind].push(placers[kind].place(s.ms, s.video ? s.at : at));
      }
    }
    return placed;
  }

  function expectSteady(times: number[]): void {
    for (let i = 1; i < times.length; i++) {
      const d = times[i]! - times[i - 1]!;
      if (d < 0 || d > 100) expect.fail(`a step of ${d} ms after ${times[i - 1]} ms`);
    }
  }

  it.each<[string, Part[]]>([
    ["a jump back by 5,000 s", [{ from: 5_001_400, seconds: 60 }, { from: 101_400, seconds: 60 }]],
    ["a jump back by a few seconds, where the two clocks' times overlap", [{ from: 60_000, seconds: 60 }, { from: 115_000, seconds: 60 }]],
    ["the clock's wrap", [{ from: PTS_WRAP_MS - 30_000, seconds: 60 }]],
  ])("%s: both tracks follow one steady clock, from the start or from a seek", async (_name, parts) => {
    const { bytes, frames } = recording(parts);
    const { map } = await mapOf(bytes);
    for (const from of [0, frames[frames.length / 2 - 100]!.at]) {
      const { video, audio } = play(map, bytes, from);
      expectSteady(video);
      expectSteady(audio);
      expect(audio[0]! - video[0]!).toBeCloseTo(10, 5);
      expect(video[video.length - 1]).toBeCloseTo(map.end - 10, 5);
    }
  });

  it("a jump the map missed is found on the way and moves what comes after it", async () => {
    const { bytes } = recording([{ from: 1400, seconds: 60 }, { from: 64_400, seconds: 60 }]);
    const { map } = await mapOf(bytes);
    // As if the probes had not seen it: one clock over the whole file, 3 s too long.
    map.stretches.splice(1);
    map.stretches[0]!.length = 122_960;
    map.end = map.stretches[0]!.start + 122_970;
    const { video, audio } = play(map, bytes);
    expectSteady(video);
    expectSteady(audio);
    expect(map.stretches).toHaveLength(2);
    expect(map.end - map.stretches[0]!.start).toBeCloseTo(120_000 - 40 + 10, -1);
  });
});
