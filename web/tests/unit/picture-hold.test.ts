import { describe, expect, it } from "vitest";
import { type Picture, PictureHold, remuxInParts } from "../../src/picture-hold";

/** Pictures 40 ms apart at `times` (ms), a key frame every 12th, each of one unit. */
function pictures(times: number[]): Picture[] {
  return times.map((dts, i) => ({ dts, pts: dts + 80, cts: 80, length: 10, isKeyframe: i % 12 === 0, units: [{ data: new Uint8Array([i]) }] }));
}
const run = (from: number, count: number) => Array.from({ length: count }, (_v, i) => from + 40 * i);

describe("a picture that stops while the sound runs on", () => {
  it("is held by copies of the last key frame, one frame apart, to the next picture", () => {
    const hold = new PictureHold();
    const before = pictures(run(1000, 24));
    const track = { samples: before.slice(0, 20), length: 200 };
    hold.fill(track);
    // The rest come in the next batch, after five seconds without a picture.
    const after = { ...pictures(run(1960 + 5000, 12))[0]!, isKeyframe: true };
    const next = { samples: [...before.slice(20), after], length: 50 };
    hold.fill(next);
    const copies = next.samples.slice(4, -1);
    expect(copies.map((s) => s.dts)).toEqual(run(1960, 125).filter((t) => t < after.dts));
    expect(copies.every((s) => s.isKeyframe && s.pts === s.dts + 80 && s.units![0]!.data[0] === 12)).toBe(true);
    // Each copy has a list of its own: the remuxer empties the lists it writes.
    expect(new Set(copies.map((s) => s.units)).size).toBe(copies.length);
    expect(next.length).toBe(50 + copies.length * 10);
    expect(next.samples[next.samples.length - 1]).toBe(after);
  });

  it.each<[string, number[]]>([
    ["a step of three frames", [...run(1000, 12), 1440 + 120]],
    ["pictures out of step by less", [...run(1000, 12), 1440 + 40, 1440 + 80]],
    ["a gap longer than a minute, left to the element", [...run(1000, 12), 1440 + 61_000]],
  ])("is left as it is for %s", (_name, times) => {
    const hold = new PictureHold();
    const track = { samples: pictures(times), length: 10 * times.length };
    hold.fill(track);
    expect(track.samples.map((s) => s.dts)).toEqual(times);
  });

  it("holds nothing across a new reading, nor before a key frame was seen", () => {
    const hold = new PictureHold();
    hold.fill({ samples: pictures(run(1000, 12)), length: 120 });
    hold.restart();
    const track = { samples: [pictures([9000])[0]!, ...pictures(run(20_000, 2)).map((s) => ({ ...s, isKeyframe: false }))], length: 30 };
    track.samples[0]!.isKeyframe = false;
    hold.fill(track);
    expect(track.samples).toHaveLength(3);
  });
});

describe("a batch handed to the remuxer in parts", () => {
  // Pictures of `sizes` bytes, as the remuxer would be handed them; what each call got.
  function hand(sizes: number[], bytes: number) {
    const samples = sizes.map((length, i) => ({ dts: 40 * i, pts: 40 * i, length }));
    const audio = { samples: [{ dts: 0 }] };
    const video = { samples: [...samples], length: sizes.reduce((n, s) => n + s, 0) };
    const calls: { audio: unknown; pictures: Picture[]; length: number }[] = [];
    remuxInParts((a, v) => calls.push({ audio: a, pictures: [...v!.samples], length: v!.length }), audio, video, bytes);
    return { samples, audio, calls };
  }

  it.each<[string, number[], number[]]>([
    ["a batch within the bound goes whole", [100, 100, 100, 100, 100], [5]],
    ["so does one of fewer than four pictures", [300, 300, 300], [3]],
    ["a gap's copies go a few at a time", [300, 300, 300, 300, 300, 300, 300], [2, 2, 3]],
    ["a last lone picture joins the part before it", [600, 600, 600, 600, 600], [2, 3]],
    ["a picture larger than the bound goes with another", [2000, 10, 10, 10, 10], [2, 3]],
  ])("%s", (_name, sizes, counts) => {
    const { samples, audio, calls } = hand(sizes, 600);
    expect(calls.map((c) => c.pictures.length)).toEqual(counts);
    expect(calls.flatMap((c) => c.pictures)).toEqual(samples);
    expect(calls.map((c) => c.length)).toEqual(calls.map((c) => c.pictures.reduce((n, s) => n + s.length, 0)));
    // The sound goes once, with the first part.
    expect(calls.map((c) => c.audio)).toEqual([audio, ...calls.slice(1).map(() => null)]);
  });
});
