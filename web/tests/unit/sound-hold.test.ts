import { describe, expect, it } from "vitest";
import { type Silence, type Sound, SoundHold } from "../../src/sound-hold";

const FRAME = 1024 / 48; // ms: an AAC frame at 48 kHz
const silence: Silence = { frame: new Uint8Array([0x21, 0x10]), ms: FRAME };

/** Sound frames from `from` ms on, each of 100 bytes. */
function sound(from: number, count: number): Sound[] {
  return Array.from({ length: count }, (_v, i) => {
    const dts = Math.round(from + i * FRAME);
    return { unit: new Uint8Array(100), length: 100, dts, pts: dts };
  });
}
const track = (samples: Sound[]) => ({ samples, length: samples.reduce((n, s) => n + s.length, 0) });
const silent = (s: Sound) => s.unit === silence.frame;

/** A hold that has handed on a second of sound, from 1000 ms; and where that sound ends. */
function afterASecond(): { hold: SoundHold; end: number } {
  const hold = new SoundHold();
  const second = sound(1000, 47);
  hold.fill(track(second), 1900, silence);
  return { hold, end: second[second.length - 1]!.dts + FRAME };
}

describe("sound that drops out of a live channel", () => {
  it("goes on as silence, frame by frame, with the programme's clock", () => {
    const { hold, end } = afterASecond();
    const none = track([]);
    hold.fill(none, 3000, silence);
    const ends = none.samples.map((s) => s.dts);
    expect(none.samples.every(silent)).toBe(true);
    // From where the sound stopped to the clock, in whole frames.
    expect(ends[0]).toBe(Math.round(end));
    expect(ends[ends.length - 1]! + FRAME).toBeLessThanOrEqual(3000);
    expect(ends[ends.length - 1]! + 2 * FRAME).toBeGreaterThan(3000);
    for (let i = 1; i < ends.length; i++) expect(Math.abs(ends[i]! - ends[i - 1]! - FRAME)).toBeLessThanOrEqual(1);
    expect(none.length).toBe(ends.length * silence.frame.length);
    // Later batches go on from there.
    const more = track([]);
    hold.fill(more, 4000, silence);
    expect(Math.abs(more.samples[0]!.dts - ends[ends.length - 1]! - FRAME)).toBeLessThanOrEqual(1);
  });

  it.each<[string, number | undefined, Silence | undefined]>([
    ["sound that lags the clock by less than half a second", 2400, silence],
    ["a batch that tells no clock", undefined, silence],
    ["sound the library has no silence for", 9000, undefined],
    ["a clock more than a minute ahead", 63_000, silence],
  ])("is not filled for %s", (_name, clock, quiet) => {
    const hold = new SoundHold();
    hold.fill(track(sound(1000, 47)), undefined, quiet);
    const none = track([]);
    hold.fill(none, clock, quiet);
    expect(none.samples).toEqual([]);
  });

  it("fills nothing before the sound's first frame, nor across a new reading", () => {
    const hold = new SoundHold();
    const none = track([]);
    hold.fill(none, 5000, silence);
    hold.fill(track(sound(1000, 47)), 1500, silence);
    hold.restart();
    hold.fill(none, 9000, silence);
    expect(none.samples).toEqual([]);
  });

  // Silence has gone on to the clock at 3000 ms; the sound comes back at `back` ms.
  it.each<[string, number]>([
    ["where the silence ends", 3000],
    ["within what the silence covers, whose frames are left out", 2500],
    ["after the silence's end, which goes on up to it", 3500],
  ])("comes back %s, one frame after the last", (_name, back) => {
    const { hold } = afterASecond();
    const gap = track([]);
    hold.fill(gap, 3000, silence);
    const silentEnd = gap.samples[gap.samples.length - 1]!.dts + FRAME;
    const returning = sound(back, 100);
    const next = track(returning);
    hold.fill(next, back + 1000, silence);
    const all = [...gap.samples, ...next.samples];
    for (let i = 1; i < all.length; i++) expect(Math.abs(all[i]!.dts - all[i - 1]!.dts - FRAME), `frame ${i}`).toBeLessThanOrEqual(FRAME / 2 + 1);
    // The sound keeps its own times: only what silence already covers is left out.
    const kept = next.samples.filter((s) => !silent(s));
    expect(kept).toEqual(returning.filter((s) => s.dts >= silentEnd - FRAME / 2));
    expect(kept.length).toBeGreaterThan(back < 3000 ? 70 : 99);
    expect(next.length).toBe(next.samples.reduce((n, s) => n + s.length, 0));
  });
});
