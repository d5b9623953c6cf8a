// The live player with the real playback libraries: HLS first through hls.js, one switch to
// MPEG-TS through mpegts.js, and the failure sentence when neither form can be played.
import { execFileSync } from "node:child_process";
import { mkdtempSync, readFileSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { basename, join } from "node:path";
import type { Page } from "playwright-core";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { flowWorlds, SERVICE, signIn, text, until, type World } from "./harness";

const open = flowWorlds();
let world: World | undefined;
let media: string;
beforeAll(async () => {
  // Twelve seconds of test picture, as HLS without sound and as MPEG-TS with AAC sound.
  media = mkdtempSync(join(tmpdir(), "dp-live-"));
  const quiet = ["-hide_banner", "-loglevel", "error", "-y"];
  const picture = ["-f", "lavfi", "-i", "testsrc=size=320x180:rate=25"];
  const h264 = ["-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p", "-g", "25", "-t", "12"];
  execFileSync("ffmpeg", [...quiet, ...picture, ...h264, "-an", "-f", "hls", "-hls_time", "2", "-hls_list_size", "0", "-hls_segment_filename", join(media, "silent%d.ts"), join(media, "silent.m3u8")]);
  execFileSync("ffmpeg", [...quiet, ...picture, "-f", "lavfi", "-i", "sine=frequency=440", ...h264, "-c:a", "aac", "-f", "mpegts", join(media, "sound.ts")]);
});
afterAll(async () => {
  if (media) rmSync(media, { recursive: true, force: true });
});

const STORED = JSON.stringify({ tenant: SERVICE });

/** Answers the stream requests: `files` maps a requested file name to a prepared file. */
async function serveStreams(page: Page, files: Record<string, string>): Promise<string[]> {
  const requested: string[] = [];
  await page.route("**/live/**", (route) => {
    const name = basename(new URL(route.request().url()).pathname);
    requested.push(name);
    const file = files[name] ?? (name.startsWith("silent") ? name : undefined);
    const headers = { "Access-Control-Allow-Origin": "*" };
    if (!file) return route.fulfill({ status: 404, headers, body: "" });
    const type = file.endsWith(".m3u8") ? "application/vnd.apple.mpegurl" : "video/mp2t";
    return route.fulfill({ status: 200, headers: { ...headers, "Content-Type": type }, body: readFileSync(join(media, file)) });
  });
  return requested;
}

async function watch(w: World, id: string): Promise<void> {
  await signIn(w);
  await w.page.selectOption("#picker select", id);
  await until(() => w.page.isEnabled("#play"));
  await w.page.click("#play");
}

const playedFor = (page: Page, seconds: number) => () =>
  page.$eval("#live", (video, s) => !(video as HTMLVideoElement).paused && (video as HTMLVideoElement).currentTime > s, seconds);

describe("live player", () => {
  it("tries HLS, then MPEG-TS once, then reports the channel as unplayable with the video emptied", async () => {
    world = await open({ stored: STORED });
    const { page } = world;
    const streams: string[] = [];
    await page.route("**/live/**", (route) => {
      streams.push(new URL(route.request().url()).pathname);
      return route.fulfill({ status: 404, headers: { "Access-Control-Allow-Origin": "*" }, body: "" });
    });
    await signIn(world);
    await page.selectOption("#picker select", "2");
    await until(() => page.isEnabled("#play"));
    await page.click("#play");
    await until(async () => (await text(page, "#status")) === "This channel could not be played.");
    const forms = [...new Set(streams)];
    expect(forms).toEqual(["/live/ann/secret/2.m3u8", "/live/ann/secret/2.ts"]);
    expect(await page.$eval("#live", (video) => [video.hasAttribute("src"), (video as HTMLVideoElement).hidden])).toEqual([false, false]);
    // The player is inert now: Stop playback only hides the element.
    await page.click("#stop-live");
    expect(await page.$eval("#live", (video) => (video as HTMLVideoElement).hidden)).toBe(true);
    expect([...new Set(streams)]).toEqual(forms);
  });

  it("plays HLS through hls.js and reports a feed without sound after four seconds of playback", async () => {
    world = await open({ stored: STORED });
    const requested = await serveStreams(world.page, { "2.m3u8": "silent.m3u8" });
    await watch(world, "2");
    await until(playedFor(world.page, 1));
    expect(await text(world.page, "#status")).toBe("");
    await until(async () => (await text(world!.page, "#status")) === "No audio detected on this feed");
    expect(await world.page.$eval("#live", (video) => (video as HTMLVideoElement).currentTime)).toBeGreaterThanOrEqual(4);
    expect(requested).not.toContain("2.ts");
  });

  it("plays MPEG-TS through mpegts.js when the HLS form fails, without any sentence for a feed with sound", async () => {
    world = await open({ stored: STORED });
    const requested = await serveStreams(world.page, { "2.ts": "sound.ts" });
    await watch(world, "2");
    await until(playedFor(world.page, 6));
    expect(requested.slice(0, 2)).toEqual(["2.m3u8", "2.ts"]);
    expect(await text(world.page, "#status")).toBe("");
  });
});
