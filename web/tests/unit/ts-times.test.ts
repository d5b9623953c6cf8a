import { describe, expect, it } from "vitest";
import { mapTimes, placeSamples, PTS_WRAP_MS, type Reading, stampsIn, type TimeMap } from "../../src/ts-times";
import { type Part, type Shape, stream, type Unit } from "./ts-stream";

/** One 188-byte packet starting a PES of `stream` with a presentation time of `ms` (and a decoding time `dts`). */
function pes(pid: number, stream: number, ms: number, adaptation = 0, dts?: number): number[] {
  const time = (prefix: number, value: number) => {
    const t = Math.round(value * 90) % 2 ** 33;
    return [prefix | ((Math.floor(t / 2 ** 30) & 7) << 1) | 1, Math.floor(t / 2 ** 22) & 255, ((Math.floor(t / 2 ** 15) & 127) << 1) | 1, Math.floor(t / 2 ** 7) & 255, ((t & 127) << 1) | 1];
  };
  const header = [0x47, 0x40 | (pid >> 8), pid & 255, adaptation ? 0x30 : 0x10];
  const field = adaptation ? [adaptation - 1, 0, ...new Array<number>(adaptation - 2).fill(0xff)] : [];
  const times = dts === undefined ? [0x80, 5, ...time(0x20, ms)] : [0xc0, 10, ...time(0x30, ms), ...time(0x10, dts)];
  const body = [0, 0, 1, stream, 0, 0, 0x80, ...times];
  return [...header, ...field, ...body, ...new Array<number>(188 - header.length - field.length - body.length).fill(0xff)];
}
/** A packet that continues a PES: no times in it. */
function more(pid: number): number[] {
  return [0x47, pid >> 8, pid & 255, 0x10, ...new Array<number>(184).fill(0)];
}
/** A packet of the clock's pid that only carries a clock reference of `ms`. */
function clock(ms: number): number[] {
  const t = Math.round(ms * 90);
  return [0x47, 1, 0, 0x20, 183, 0x10, Math.floor(t / 2 ** 25) & 255, Math.floor(t / 2 ** 17) & 255, Math.floor(t / 2 ** 9) & 255, Math.floor(t / 2) & 255, ((t & 1) << 7) | 0x7e, 0, ...new Array<number>(176).fill(0xff)];
}

describe("the times of transport stream bytes", () => {
  it.each([
    ["video and sound, out of order", [pes(256, 0xe0, 1400), more(256), pes(257, 0xc0, 1380), pes(256, 0xe0, 1440)], [[0, 1400, "video"], [376, 1380, "audio"], [564, 1440, "video"]]],
    ["a picture's decoding time where it has one", [pes(256, 0xe0, 1480, 0, 1400)], [[0, 1400, "video"]]],
    ["AC-3 in a private stream, after an adaptation field", [pes(258, 0xbd, 5000, 8), more(258), pes(258, 0xbd, 5032)], [[0, 5000, "audio"], [376, 5032, "audio"]]],
    ["a clock reference in a packet of its own", [clock(700), more(256)], [[0, 700, "clock"]]],
    ["a time near the 33-bit end", [pes(256, 0xe0, 95_000_000)], [[0, 95_000_000, "video"]]],
    ["no PES start", [more(256), more(257)], []],
    ["a table section's start", [[0x47, 0x40, 0, 0x10, 0, 0, 0xb0, ...new Array<number>(181).fill(0xff)]], []],
  ])("%s", (_name, packets, stamps) => {
    expect(stampsIn(new Uint8Array(packets.flat())).map((s) => [s.at, s.ms, s.kind])).toEqual(stamps);
  });

  it("start at the first whole packet and count from where the bytes lie in the file", () => {
    const cut = [...new Array<number>(100).fill(0x47), ...pes(256, 0xe0, 2000), ...pes(256, 0xe0, 2040)];
    expect(stampsIn(new Uint8Array(cut), 5000, 188, 100).map((s) => [s.at, s.ms])).toEqual([
      [5100, 2000],
      [5288, 2040],
    ]);
  });
});

/** The map of `bytes` as the reader makes it, and how many bytes it read beyond the two ends. */
async function mapOf(bytes: Uint8Array, ends = 1 << 20): Promise<{ map: TimeMap; read: number }> {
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

/**
 * Reads the stream from byte `from` to its end piece by piece as the player does: the map sees
 * each piece's stamps, then every PES that starts in it is placed. The placed time less the
 * true time of each, in stream order.
 */
function play(map: TimeMap, bytes: Uint8Array, units: Unit[], from = 0, piece = Math.floor((1 << 20) / 188) * 188): { unit: Unit; off: number }[] {
  const reading: Reading = {};
  const placed: { unit: Unit; off: number }[] = [];
  let next = units.findIndex((u) => u.at >= from);
  for (let at = from; at < bytes.length; at += piece) {
    map.observe(stampsIn(bytes.subarray(at, at + piece), at), reading);
    for (; next >= 0 && next < units.length && units[next]!.at < at + piece; next++) {
      const unit = units[next]!;
      placed.push({ unit, off: map.place(unit.ms, unit.at) - unit.truth });
    }
  }
  return placed;
}

/** Fails unless every PES lies where its true time says, within `slack` ms, on one shared offset. */
function expectInStep(placed: { unit: Unit; off: number }[], offset: number, slack: number): void {
  for (const { unit, off } of placed) {
    if (Math.abs(off - offset) > slack) {
      expect.fail(`the ${unit.kind} of ${(unit.truth / 1000).toFixed(2)} s (byte ${unit.at}) lies ${(off - offset).toFixed(0)} ms from where it belongs`);
    }
  }
}

const hour = 3_600_000;

/** Streams as sources leave them; each checked for its map and for where its samples land. */
const streams: [string, Part[], Partial<Shape>, number][] = [
  ["a steady clock", [{ from: 1400, seconds: 40 }], {}, 1],
  ["a jump ahead by an hour", [{ from: 1400, seconds: 20 }, { from: 1400 + hour, seconds: 20 }], {}, 2],
  ["a jump back by 5,000 s", [{ from: 5_001_400, seconds: 20 }, { from: 21_400, seconds: 20 }], {}, 2],
  ["two restarts", [{ from: 1400, seconds: 21 }, { from: 2 * hour, seconds: 12 }, { from: 3000, seconds: 12 }], {}, 3],
  ["a jump back by a few seconds", [{ from: 60_000, seconds: 20 }, { from: 75_000, seconds: 20 }], {}, 2],
  ["a source that loops to the same times", [{ from: 1400, seconds: 20 }, { from: 1400, seconds: 20 }], {}, 2],
  ["the clock's wrap, which is no jump", [{ from: PTS_WRAP_MS - 20_000, seconds: 40 }], {}, 1],
  ["a jump across the wrap", [{ from: PTS_WRAP_MS - 20_000, seconds: 20 }, { from: 7_000_000, seconds: 20 }], {}, 2],
  ["sound that drops out for 5 s, which is no jump", [{ from: 1400, seconds: 40 }], { silent: [[15_000, 20_000]] }, 1],
  ["sound whose last PES before a drop-out comes 5 s late, when the sound is back", [{ from: 1400, seconds: 40 }], { silent: [[15_000, 20_000]], heldBack: true }, 1],
  ["a picture that stops for 5 s, which is no jump", [{ from: 1400, seconds: 40 }], { still: [[15_000, 20_000]] }, 1],
  ["a still picture every 5 s (a radio channel)", [{ from: 1400, seconds: 60 }], { frameMs: 5000, keyEvery: 1, keyPackets: 40, framePackets: 40 }, 1],
  ["sound that drops out across a jump", [{ from: 1400, seconds: 20 }, { from: 1400 + hour, seconds: 20 }], { silent: [[17_000, 23_000]] }, 2],
  ["a pace that drops tenfold, which is no jump", [{ from: 1400, seconds: 40 }], { still: [[20_000, 40_000]] }, 1],
];

describe("the map of a recording's times, at HD rates with key frames larger than a probe", () => {
  it.each(streams)("%s: one clock per stretch and the real length", async (_name, parts, shape, count) => {
    const { bytes, units } = stream(parts, shape);
    const { map } = await mapOf(bytes);
    expect(map.stretches).toHaveLength(count);
    const first = units.reduce((a, u) => Math.min(a, u.truth), Infinity);
    const last = units.reduce((a, u) => Math.max(a, u.truth), -Infinity);
    expect(map.end - map.start).toBeGreaterThan(last - first - 300);
    expect(map.end - map.start).toBeLessThan(last - first + 300);
  });

  it.each(streams)("%s: every sample lies where its true time says, from the start and from seeks", async (_name, parts, shape) => {
    const { bytes, units } = stream(parts, shape);
    const { map } = await mapOf(bytes);
    const offset = map.place(units[0]!.ms, units[0]!.at) - units[0]!.truth;
    expectInStep(play(map, bytes, units), offset, 100);
    // Seeks: where the map puts a time, and into the last key-frame interval before each
    // restart (its key frame, and a picture after it), where clocks that loop overlap.
    const seeks = [0.3, 0.55, 0.8].map((f) => map.bytesAt(map.start + f * (map.end - map.start)));
    const pictures = units.filter((u) => u.kind === "video");
    let restart = 0;
    for (const part of parts.slice(0, -1)) {
      restart += part.seconds * 1000;
      const key = [...pictures].reverse().find((u) => u.truth < restart && Math.round(u.truth / 40) % 12 === 0)!;
      seeks.push(key.at, pictures.find((u) => u.truth === key.truth + 200)!.at);
    }
    for (const from of seeks) {
      const at = Math.floor(from / 188) * 188;
      expectInStep(play(map, bytes, units, at), offset, 100);
    }
  });

  it.each(streams)("%s: a seek's bytes hold the time asked for", async (_name, parts, shape) => {
    const { bytes, units } = stream(parts, shape);
    const { map } = await mapOf(bytes);
    const offset = map.place(units[0]!.ms, units[0]!.at) - units[0]!.truth;
    const pictures = units.filter((u) => u.kind === "video");
    for (const picture of pictures.filter((_u, i) => i % 97 === 0)) {
      const at = map.bytesAt(picture.truth + offset);
      const found = [...pictures].reverse().find((u) => u.at <= at) ?? pictures[0]!;
      expect(Math.abs(found.truth - picture.truth), `${picture.truth} ms`).toBeLessThanOrEqual(2000);
    }
  });
});

describe("the map of long recordings", () => {
  it("reads a small part of a long HD recording, with or without a jump", async () => {
    for (const parts of [[{ from: 1400, seconds: 120 }], [{ from: 1400, seconds: 60 }, { from: 40_000_000, seconds: 60 }]]) {
      const { bytes } = stream(parts);
      const { map, read } = await mapOf(bytes);
      expect(map.stretches).toHaveLength(parts.length);
      expect(read).toBeLessThan(bytes.length / 20);
    }
  }, 60_000);

  it("keeps a stretch longer than half the clock's wrap (13.26 h) on one clock", async () => {
    // An overnight recording until stopped: 16 h of a sparse stream, starting near the wrap.
    const parts = [{ from: PTS_WRAP_MS - 3_600_000, seconds: 16 * 3600 }];
    const shape = { frameMs: 1000, keyEvery: 1, keyPackets: 2, framePackets: 2, soundMs: 1000, clockMs: 1000 };
    const { bytes, units } = stream(parts, shape);
    const { map } = await mapOf(bytes, 64 * 1024);
    expect(map.stretches).toHaveLength(1);
    expect((map.end - map.start) / hour).toBeCloseTo(16, 2);
    const offset = map.place(units[0]!.ms, units[0]!.at) - units[0]!.truth;
    for (const hours of [14, 15.9, 2]) {
      const target = map.start + hours * hour;
      const from = Math.floor(map.bytesAt(target) / 188) * 188;
      const placed = play(map, bytes, units, from).slice(0, 200);
      expectInStep(placed, offset, 100);
      expect(Math.abs(placed[0]!.unit.truth + offset - target)).toBeLessThan(5000);
    }
  });

  it("a jump the map missed is found on the way, and the stretches after it are laid end to end", async () => {
    // A jump ahead by 5 s, which the pace between probes explains, then two restarts.
    const parts = [{ from: 1400, seconds: 40 }, { from: 46_400, seconds: 20 }, { from: 1400 + hour, seconds: 20 }, { from: 9000, seconds: 20 }];
    const { bytes, units } = stream(parts);
    const { map } = await mapOf(bytes);
    const length = 100_000;
    expect(map.stretches).toHaveLength(3);
    expect(map.end - map.start).toBeGreaterThan(length + 4000);
    const offset = map.place(units[0]!.ms, units[0]!.at) - units[0]!.truth;
    // Read from a seek past all the jumps first, then from the start through all of them.
    const late = units.find((u) => u.truth >= 90_000)!;
    const before = play(map, bytes, units, Math.floor(late.at / 188) * 188);
    const through = play(map, bytes, units);
    expect(map.stretches).toHaveLength(4);
    expect(Math.abs(map.end - map.start - length)).toBeLessThan(300);
    expectInStep(through, offset, 100);
    // What was read before the jump was found lay 5 s later, as the map then had it.
    expectInStep(before, offset + 5000, 100);
  });
});

describe("samples handed to the remuxer", () => {
  it("never lie before its first time, which it would write as a time 49.7 days ahead", async () => {
    const { bytes, units } = stream([{ from: 5_001_400, seconds: 10 }]);
    const { map } = await mapOf(bytes);
    const picture = units.find((u) => u.kind === "video" && u.truth > 5000)!;
    // A picture whose time belongs to no clock of the stream where it lies (a mux error), beside
    // two that belong there.
    const samples = [picture.ms - 40, 20_000, picture.ms].map((dts) => ({ dts, pts: dts + 80, length: 10, file_position: picture.at }));
    const track = { samples: [...samples], length: 30 };
    placeSamples(track, map, 0, new WeakSet(), map.start);
    expect(track.samples.map((s) => s.dts)).toEqual([picture.ms - 40, picture.ms]);
    expect(track.length).toBe(20);
  });
});
