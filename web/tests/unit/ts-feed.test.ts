import { describe, expect, it } from "vitest";
import { dropEarlySound } from "../../src/ts-feed";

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
