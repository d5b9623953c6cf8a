import { execFileSync } from "node:child_process";
import { mkdtempSync, readFileSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { steadyLiveClocks } from "../../src/live-clock";
import { AAC, type MediaSegment, MP4Remuxer, TSDemuxer } from "../../src/ts-library.js";

// Live streams through the MPEG-TS library's own demuxer and remuxer, as its player builds them,
// with the page's steadying in place. The streams are made by FFmpeg: small pictures, a key frame
// every 12 and B-frames, AAC sound.

let folder = "";

/** Seconds `from`–`to` of the source, stamped from `stamp` s on; `drop` leaves out a track's frames from `[a, b)` s. */
function part(name: string, from: number, to: number, stamp: number, drop?: { track: "a" | "v"; a: number; b: number }): string {
  const out = join(folder, name);
  const keep = (track: "a" | "v") => (drop?.track === track ? [`-${track === "a" ? "af" : "vf"}`, `${track === "a" ? "aselect" : "select"}='not(between(t,${drop.a},${drop.b}))'`] : []);
  execFileSync("ffmpeg", [
    ...["-nostdin", "-y", "-loglevel", "error", "-f", "lavfi", "-i", "testsrc2=size=320x180:rate=25"],
    ...["-f", "lavfi", "-i", "sine=frequency=440:sample_rate=48000", "-ss", String(from), "-t", String(to - from)],
    ...keep("a"),
    ...keep("v"),
    ...["-c:v", "libx264", "-preset", "veryfast", "-g", "12", "-bf", "2", "-pix_fmt", "yuv420p", "-c:a", "aac", "-b:a", "64k"],
    ...["-output_ts_offset", String(stamp), "-f", "mpegts", out],
  ]);
  return out;
}

function joined(...files: string[]): Uint8Array {
  const parts = files.map((f) => readFileSync(f));
  const bytes = new Uint8Array(parts.reduce((n, p) => n + p.length, 0));
  let at = 0;
  for (const p of parts) {
    bytes.set(p, at);
    at += p.length;
  }
  return bytes;
}

type Info = MediaSegment["info"] & { originalBeginDts: number };

type Played = Record<"audio" | "video", Info[]> & { lag: number };

/**
 * What a live (or saved) remuxer hands on for `bytes` received in pieces of `piece` bytes: each
 * track's segments, and how far at most the sound handed on lagged the picture after a piece.
 */
function playLive(bytes: Uint8Array, isLive = true, piece = 64 * 1024): Played {
  const probe = TSDemuxer.probe(bytes.slice(0, 4096).buffer);
  const config = { isLive, fixAudioTimestampGap: true };
  const demuxer = new TSDemuxer(probe, config);
  for (const key of Object.keys(demuxer)) if (key.startsWith("on") && demuxer[key as `on${string}`] == null) demuxer[key as `on${string}`] = () => {};
  demuxer.onError = (type, info) => expect.fail(`${type}: ${info}`);
  demuxer.onMediaInfo = () => {};
  const remuxer = new MP4Remuxer(config);
  const segments: Played = { audio: [], video: [], lag: 0 };
  remuxer.bindDataSource(demuxer);
  remuxer.onInitSegment = () => {};
  remuxer.onMediaSegment = (type, segment) => segments[type as "audio" | "video"].push(segment.info as Info);
  let start = 0;
  while (start < bytes.length) {
    const chunk = bytes.slice(start, Math.min(bytes.length, start + piece));
    start += demuxer.parseChunks(chunk.buffer, start) || chunk.length;
    const [sound, picture] = [segments.audio.at(-1), segments.video.at(-1)];
    if (sound && picture) segments.lag = Math.max(segments.lag, picture.endDts - sound.endDts);
  }
  return segments;
}

/** The largest step between one segment's end and the next one's start, and the track's end. */
function track(infos: MediaSegment["info"][]): { gap: number; back: number; end: number } {
  let gap = 0;
  let back = 0;
  for (let i = 1; i < infos.length; i++) {
    const d = infos[i]!.beginDts - infos[i - 1]!.endDts;
    gap = Math.max(gap, d);
    back = Math.min(back, d);
  }
  return { gap, back, end: infos[infos.length - 1]!.endDts };
}

beforeAll(() => {
  folder = mkdtempSync(join(tmpdir(), "live-clock-"));
  steadyLiveClocks(MP4Remuxer, AAC);
});
afterAll(() => rmSync(folder, { recursive: true, force: true }));

describe("a live stream through the library's remuxer", () => {
  it.each<[string, () => Uint8Array]>([
    ["a jump ahead by an hour", () => joined(part("a1", 0, 6, 10), part("a2", 6, 12, 3616))],
    ["a jump back by 5,000 s", () => joined(part("b1", 0, 6, 5000), part("b2", 6, 12, 20))],
    ["two restarts", () => joined(part("c1", 0, 4, 10), part("c2", 4, 8, 9000), part("c3", 8, 12, 1))],
    ["the clock's wrap", () => joined(part("d1", 0, 12, 95_437))],
    ["sound that drops out for 4 s", () => joined(part("e1", 0, 12, 10, { track: "a", a: 4, b: 8 }))],
    ["a picture that stops for 4 s", () => joined(part("f1", 0, 12, 10, { track: "v", a: 4, b: 8 }))],
  ])("%s: both tracks go on steadily, side by side, to the end", (_name, make) => {
    const { audio, video } = playLive(make());
    const sound = track(audio);
    const picture = track(video);
    // The sound's gap is filled with silence, and a picture is held until the next.
    expect(sound.gap).toBeLessThan(100);
    expect(sound.back).toBeGreaterThan(-100);
    expect(picture.gap).toBeLessThan(100);
    expect(picture.back).toBeGreaterThan(-100);
    // Twelve seconds of each, ending together.
    expect(Math.abs(sound.end - picture.end)).toBeLessThan(300);
    expect(picture.end - video[0]!.beginDts).toBeGreaterThan(11_500);
    expect(picture.end - video[0]!.beginDts).toBeLessThan(12_500);
  }, 60_000);

  it("goes on with silence while the sound is missing, so the element never waits for it", () => {
    const bytes = joined(part("h1", 0, 12, 10, { track: "a", a: 3, b: 9 }));
    const { audio, video, lag } = playLive(bytes, true, 4096);
    // Behind the programme's clock (FFmpeg's runs 0.7 s behind its pictures) by half a second
    // at most before silence goes on; the drop-out is six seconds long.
    expect(lag).toBeLessThan(1500);
    // The sound after the drop-out keeps its own times, where the remuxer put it before.
    const moved = audio.map((info) => info.beginDts - info.originalBeginDts);
    expect(Math.max(...moved) - Math.min(...moved)).toBeLessThan(25);
    expect(Math.abs(track(audio).end - track(video).end)).toBeLessThan(300);
  });

  it("is left as it comes in a saved recording's remuxer, which places its samples itself", () => {
    const bytes = joined(part("g1", 0, 3, 10), part("g2", 3, 6, 73));
    const originals = playLive(bytes, false).audio.map((info) => info.originalBeginDts);
    expect(Math.max(...originals) - Math.min(...originals)).toBeGreaterThan(60_000);
  });
});
