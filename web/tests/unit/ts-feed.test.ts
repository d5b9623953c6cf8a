import { describe, expect, it } from "vitest";
import { dropEarlySound, keepBlipsOut, leadIn, type SoundEnd } from "../../src/ts-feed";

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

describe("the sound's start, brought to where the picture's first frame shows", () => {
  const frame = new Uint8Array([1, 2, 3]);
  const silence = { frame, ms: 1024 / 48 };
  const sound = (start: number) => ({ samples: [0, 1, 2].map((i) => ({ dts: start + i * silence.ms, pts: start + i * silence.ms, length: 10 })), length: 30 });

  it.each([
    ["a sound that starts 90 ms after the picture shows", 90, 4],
    ["one 11 ms after, as a recording cut at a key frame", 11, 1],
    ["one a frame after", 22, 1],
    ["one that starts with the picture", 0, 0],
  ])("%s starts there with its own first frame, then silence up to its second", (_name, late, count) => {
    const audio = sound(1000 + late);
    const [head, second, third] = audio.samples;
    const placed = new WeakSet<object>();
    leadIn(audio, { pts: 1000 }, silence, placed);
    expect(audio.samples).toHaveLength(3 + count);
    expect(audio.samples[0]).toBe(head);
    expect([head!.dts, head!.pts]).toEqual([1000, 1000]);
    const added = audio.samples.slice(1, 1 + count);
    expect(added.every((s) => (s as { unit?: Uint8Array }).unit === frame && placed.has(s) && Number.isInteger(s.dts))).toBe(true);
    expect(audio.samples.slice(1 + count)).toEqual([second, third]);
    // Frame after frame from the picture's start, and the sound's own frames on from there to
    // within half a frame of their times.
    const times = audio.samples.map((s) => s.dts);
    expect(times.slice(0, 1 + count).every((t, i) => Math.abs(t - (1000 + i * silence.ms)) < 1)).toBe(true);
    expect(Math.abs(second!.dts - (1000 + (count + 1) * silence.ms))).toBeLessThanOrEqual(silence.ms / 2);
    expect(audio.length).toBe(30 + count * frame.length);
  });

  it("comes once a reading, and not without a silent frame for the sound", () => {
    const first = { pts: 1000 };
    const audio = sound(1090);
    leadIn(audio, first, silence, new WeakSet());
    const later = sound(2000);
    leadIn(later, first, silence, new WeakSet());
    expect(later.samples).toHaveLength(3);
    const other = sound(1090);
    leadIn(other, { pts: 1000 }, undefined, new WeakSet());
    expect(other.samples).toHaveLength(3);
  });
});

describe("the first frame after a drop-out of the sound", () => {
  const ms = 1024 / 48;
  // Frames as the demuxer times them, on whole milliseconds, each with contents of its own.
  const frames = (from: number, count: number) => Array.from({ length: count }, (_v, i) => Math.floor(from + i * ms));
  const batch = (times: number[]) => ({
    samples: times.map((dts, i) => ({ dts, pts: dts, length: 4 + (i % 3), unit: new Uint8Array(4 + (i % 3)).fill(dts % 251) })),
    length: times.reduce((n, _t, i) => n + 4 + (i % 3), 0),
  });

  it.each<[string, number[][], number[]]>([
    ["a steady sound keeps every frame", [frames(1000, 40)], []],
    ["two frames missing are left to play as they are", [[...frames(1000, 5), ...frames(1000 + 7 * ms, 5)]], []],
    ["after five seconds, it sounds as the frame before the drop-out", [[...frames(1000, 5), ...frames(6000, 5)]], [5]],
    ["so it does between two batches", [frames(1000, 5), frames(6000, 5)], [5]],
    ["and after each of two", [[...frames(1000, 5), ...frames(6000, 5), ...frames(9000, 5)]], [5, 10]],
  ])("%s", (_name, batches, changed) => {
    const end: SoundEnd = {};
    const before = batches.map(batch);
    const own = before.flatMap((b) => b.samples.map((s) => ({ dts: s.dts, unit: s.unit })));
    for (const audio of before) {
      keepBlipsOut(audio, end, ms);
      expect(audio.length).toBe(audio.samples.reduce((n, s) => n + s.length, 0));
    }
    const after = before.flatMap((b) => b.samples);
    // Every frame stays, at its time; only the contents of the first after each drop-out change.
    expect(after.map((s) => s.dts)).toEqual(own.map((s) => s.dts));
    after.forEach((s, i) => expect(s.unit).toBe(changed.includes(i) ? own[i - 1]!.unit : own[i]!.unit));
  });

  it("is left as it is until the sound's frame length is known", () => {
    const audio = batch([...frames(1000, 5), ...frames(6000, 5)]);
    const units = audio.samples.map((s) => s.unit);
    keepBlipsOut(audio, {}, undefined);
    expect(audio.samples.map((s) => s.unit)).toEqual(units);
  });
});
