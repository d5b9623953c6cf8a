import { describe, expect, it } from "vitest";
import { dropEarlySound, presentationTimes } from "../../src/ts-feed";

/** One 188-byte packet starting a PES of `stream` with a presentation time of `ms`. */
function pes(pid: number, stream: number, ms: number, adaptation = 0): number[] {
  const pts = ms * 90;
  const t = [
    0x21 | (Math.floor(pts / 2 ** 30) & 7) << 1,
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

describe("the first and last times of transport stream bytes", () => {
  it.each([
    ["video and sound, out of order", [pes(256, 0xe0, 1400), more(256), pes(257, 0xc0, 1380), pes(256, 0xe0, 1440)], { first: 1380, last: 1440 }],
    ["AC-3 in a private stream, after an adaptation field", [pes(258, 0xbd, 5000, 8), more(258), pes(258, 0xbd, 5032)], { first: 5000, last: 5032 }],
    ["a time near the 33-bit end", [pes(256, 0xe0, 95_000_000)], { first: 95_000_000, last: 95_000_000 }],
    ["no PES start", [more(256), more(257)], undefined],
    ["a table section's start", [[0x47, 0x40, 0, 0x10, 0, 0, 0xb0, ...new Array<number>(181).fill(0xff)]], undefined],
  ])("%s", (_name, packets, times) => {
    expect(presentationTimes(new Uint8Array(packets.flat()))).toEqual(times);
  });

  it("starts at the first whole packet", () => {
    const cut = [...new Array<number>(100).fill(0x47), ...pes(256, 0xe0, 2000), ...pes(256, 0xe0, 2040)];
    expect(presentationTimes(new Uint8Array(cut), 188, 100)).toEqual({ first: 2000, last: 2040 });
  });
});

describe("the sound before the picture's first frame", () => {
  const samples = (times: number[]) => ({ samples: times.map((pts) => ({ pts, dts: pts, length: 10 })), length: times.length * 10 });

  it.each([
    ["sound that began earlier loses those frames", [960, 981, 1002, 1023], [1000], [1002, 1023]],
    ["sound that begins later keeps them all", [1010, 1031], [1000], [1010, 1031]],
    ["sound wholly before the picture loses every frame", [900, 921], [1000], []],
  ])("%s", (_name, sound, picture, kept) => {
    const audio = samples(sound);
    dropEarlySound(audio, samples(picture), {});
    expect(audio.samples.map((s) => s.pts)).toEqual(kept);
    expect(audio.length).toBe(kept.length * 10);
  });

  it("remembers the picture's start for the sound that comes in later batches", () => {
    const first = {};
    dropEarlySound(samples([990]), samples([1000, 1040]), first);
    const later = samples([995, 1016]);
    dropEarlySound(later, samples([1080]), first);
    expect(later.samples.map((s) => s.pts)).toEqual([1016]);
  });

  it("keeps sound as it is until the picture's first frame is known", () => {
    const audio = samples([900, 921]);
    dropEarlySound(audio, null, {});
    expect(audio.samples).toHaveLength(2);
  });
});
