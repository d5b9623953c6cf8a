import { describe, expect, it } from "vitest";
import { dropEarlySound, leadIn } from "../../src/ts-feed";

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

describe("the silence led in before the sound's first frame", () => {
  const frame = new Uint8Array([1, 2, 3]);
  const silence = { frame, ms: 1024 / 48 };
  const sound = (start: number) => ({ samples: [0, 1, 2].map((i) => ({ dts: start + i * silence.ms, pts: start + i * silence.ms, length: 10 })), length: 30 });

  it.each([
    ["a sound that starts 90 ms after the picture's first decoding time", 90, 4],
    ["one a frame later", 21, 1],
    ["one that starts with the picture", 0, 0],
  ])("reaches back to the picture for %s, in whole frames", (_name, late, count) => {
    const audio = sound(1000 + late);
    const placed = new WeakSet<object>();
    leadIn(audio, { dts: 1000 }, silence, placed);
    const added = audio.samples.slice(0, count);
    expect(audio.samples).toHaveLength(3 + count);
    expect(added.every((s) => (s as { unit?: Uint8Array }).unit === frame && placed.has(s))).toBe(true);
    if (count) expect(Math.abs(added[0]!.dts - 1000)).toBeLessThan(silence.ms / 2);
    expect(audio.samples.map((s) => s.dts).every((t, i, all) => i === 0 || Math.abs(t - all[i - 1]! - silence.ms) < 1e-9)).toBe(true);
    expect(audio.length).toBe(30 + count * frame.length);
  });

  it("comes once a reading, and not without a silent frame for the sound", () => {
    const first = { dts: 1000 };
    const audio = sound(1090);
    leadIn(audio, first, silence, new WeakSet());
    const later = sound(2000);
    leadIn(later, first, silence, new WeakSet());
    expect(later.samples).toHaveLength(3);
    const other = sound(1090);
    leadIn(other, { dts: 1000 }, undefined, new WeakSet());
    expect(other.samples).toHaveLength(3);
  });
});
