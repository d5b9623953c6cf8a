import { describe, expect, it } from "vitest";
import { steadyLiveClocks } from "../../src/live-clock";
import type { MP4Remuxer, Samples } from "../../src/ts-library.js";
import { PTS_WRAP_MS } from "../../src/ts-times";

/** A remuxer class as far as the player uses it: it notes the times it is handed. */
class FakeRemuxer {
  readonly seen = { audio: [] as number[], video: [] as number[] };
  constructor(readonly _isLive: boolean) {}
  remux(audio: Samples | null, video: Samples | null): void {
    this.seen.audio.push(...(audio?.samples ?? []).map((s) => s.dts));
    this.seen.video.push(...(video?.samples ?? []).map((s) => s.dts));
    // The remuxer takes what it is given; the demuxer starts its next batch empty.
    if (audio) audio.samples = [];
    if (video) video.samples = [];
  }
}
steadyLiveClocks(FakeRemuxer as unknown as { prototype: MP4Remuxer });

/** Batches of a live stream: pictures 40 ms apart and sound 20 ms apart, written from `from` ms on; `from` changes where the source restarted. */
function feed(remuxer: FakeRemuxer, parts: { from: number; seconds: number }[]): void {
  for (const part of parts) {
    for (let second = 0; second < part.seconds; second++) {
      const times = (pace: number) =>
        Array.from({ length: Math.floor(1000 / pace) }, (_v, i) => ((part.from + second * 1000 + i * pace) % PTS_WRAP_MS));
      const track = (pace: number, lead: number) => ({
        samples: times(pace).map((t) => ({ dts: t + lead, pts: t + lead + (pace === 40 ? 80 : 0), length: 1 })),
        length: 1,
      });
      remuxer.remux(track(20, 0), track(40, 30));
    }
  }
}

function steps(times: number[]): number[] {
  return times.slice(1).map((t, i) => t - times[i]!);
}

describe("a live stream's clock", () => {
  it.each([
    ["a jump ahead by an hour", [{ from: 1400, seconds: 5 }, { from: 3_601_400, seconds: 5 }]],
    ["a jump back by 5,000 s", [{ from: 5_001_400, seconds: 5 }, { from: 1400, seconds: 5 }]],
    ["two restarts", [{ from: 1400, seconds: 4 }, { from: 9_000_000, seconds: 4 }, { from: 20, seconds: 4 }]],
    ["the clock's wrap", [{ from: PTS_WRAP_MS - 3000, seconds: 6 }]],
  ])("%s: both tracks go on steadily, side by side", (_name, parts) => {
    const remuxer = new FakeRemuxer(true);
    feed(remuxer, parts);
    const { audio, video } = remuxer.seen;
    for (const d of steps(video)) expect(d).toBeCloseTo(40, 5);
    for (const d of steps(audio)) expect(d).toBeCloseTo(20, 5);
    expect(video[0]! - audio[0]!).toBe(30);
    expect(video[video.length - 1]! - video[0]!).toBeCloseTo(parts.reduce((n, p) => n + p.seconds, 0) * 1000 - 40, -2);
  });

  it("is left as it comes in a saved recording's remuxer, which places its samples itself", () => {
    const remuxer = new FakeRemuxer(false);
    feed(remuxer, [{ from: 1400, seconds: 1 }, { from: 3_601_400, seconds: 1 }]);
    expect(remuxer.seen.video[25]! - remuxer.seen.video[24]!).toBe(3_600_000 - 1000 + 40);
  });
});
