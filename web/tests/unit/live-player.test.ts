import { afterEach, describe, expect, it, vi } from "vitest";
import type { LivePlayerHooks } from "../../src/components";
import type { HlsClass, LoadHls } from "../../src/libraries";
import { startLivePlayer } from "../../src/live-player";
import type { PlaybackSource } from "../../src/panel";
import { WATCHDOG_SENTENCES } from "../../src/watchdog";
import {
  type FakeHls,
  type FakeHlsClass,
  FakeVideo,
  fakeHlsClass,
  fakeTsLibrary,
  heldLoader,
  hlsLoader,
  settle,
  tsLoader,
} from "./fake-media";

const HLS_URL = "https://panel.example.net/live/ann/secret/7.m3u8";
const TS_URL = "https://panel.example.net/live/ann/secret/7.ts";
const SOURCE: PlaybackSource = { url: HLS_URL, format: "hls", alternate: { url: TS_URL, format: "ts" } };

function setUp(options: { nativeHls?: string; hlsSupported?: boolean; tsSupported?: boolean } = {}) {
  const video = new FakeVideo();
  video.nativeHls = options.nativeHls ?? "";
  const Hls = fakeHlsClass(options.hlsSupported ?? true);
  const ts = fakeTsLibrary(options.tsSupported ?? true);
  const events: string[] = [];
  const hooks = {
    loadHls: hlsLoader(Hls),
    loadTs: tsLoader(ts),
    failed: vi.fn(() => events.push(`failed src=${JSON.stringify(video.src)}`)),
    missing: vi.fn((sentence: string) => events.push(`missing ${sentence}`)),
    playBlocked: vi.fn(() => events.push("playBlocked")),
  } satisfies LivePlayerHooks;
  return { video, Hls, ts, hooks, events };
}

function hlsAt(Hls: FakeHlsClass, index: number): FakeHls {
  const hls = Hls.instances[index];
  if (!hls) throw new Error(`no HLS player ${index}`);
  return hls;
}

const refused = (name: string) => () => Promise.reject(Object.assign(new Error("refused"), { name }));

afterEach(() => {
  vi.unstubAllGlobals();
});

describe("playback paths", () => {
  it("plays HLS through hls.js when the element cannot play it, with a 15 s back buffer", async () => {
    const { video, Hls, ts, hooks } = setUp();
    startLivePlayer(video.asVideo(), SOURCE, hooks);
    await settle();
    expect(Hls.instances).toHaveLength(1);
    const hls = hlsAt(Hls, 0);
    expect(hls.config).toEqual({ backBufferLength: 15 });
    expect(hls.calls).toEqual([`loadSource ${HLS_URL}`, "attachMedia"]);
    expect(hooks.loadTs).not.toHaveBeenCalled();
    expect(ts.players).toHaveLength(0);
    expect(video.playCalls).toHaveLength(1);
  });

  it.each(["maybe", "probably"])("lets the element play HLS itself when it answers %s, loading no library", async (answer) => {
    const { video, hooks } = setUp({ nativeHls: answer });
    startLivePlayer(video.asVideo(), SOURCE, hooks);
    await settle();
    expect(video.src).toBe(HLS_URL);
    expect(video.playCalls).toEqual([HLS_URL]);
    expect(hooks.loadHls).not.toHaveBeenCalled();
    expect(hooks.loadTs).not.toHaveBeenCalled();
  });

  it("plays MPEG-TS through mpegts.js as a live source without worker, lazy load or latency chasing", async () => {
    const { video, ts, hooks } = setUp();
    startLivePlayer(video.asVideo(), { url: TS_URL, format: "ts", alternate: { url: HLS_URL, format: "hls" } }, hooks);
    await settle();
    expect(ts.players).toHaveLength(1);
    const player = ts.players[0]!;
    expect(player.source).toEqual({ type: "mpegts", isLive: true, url: TS_URL });
    expect(player.config).toEqual({ enableWorker: false, lazyLoad: false, autoCleanupSourceBuffer: true });
    expect(player.calls).toEqual(["attachMediaElement", "load"]);
    expect(video.playCalls).toHaveLength(1);
    expect(hooks.loadHls).not.toHaveBeenCalled();
  });
});

describe("switching to the alternate", () => {
  it("plays MPEG-TS without any hook when HLS fails before it ever played, and reports a second failure once", async () => {
    const { video, Hls, ts, hooks, events } = setUp();
    startLivePlayer(video.asVideo(), SOURCE, hooks);
    await settle();
    hlsAt(Hls, 0).emit(Hls.Events.ERROR, { fatal: true });
    await settle();
    expect(hlsAt(Hls, 0).destroyed).toBe(true);
    expect(ts.players).toHaveLength(1);
    expect(ts.players[0]!.source).toMatchObject({ url: TS_URL });
    expect(events).toEqual([]);

    ts.players[0]!.emit(ts.Events.ERROR);
    ts.players[0]!.emit(ts.Events.ERROR);
    video.emit("error");
    await settle();
    // The element is already empty when `failed` is called.
    expect(events).toEqual(['failed src=""']);
    expect(ts.players[0]!.destroyed).toBe(true);
    expect(Hls.instances).toHaveLength(1);
  });

  it.each([
    ["the alternate's own error before playing", false],
    ["the alternate's error after playing", true],
  ])("never switches back: %s gives failed", async (_name, playedFirst) => {
    const { video, Hls, ts, hooks } = setUp();
    startLivePlayer(video.asVideo(), SOURCE, hooks);
    await settle();
    video.emit("error");
    await settle();
    if (playedFirst) video.emit("playing");
    ts.players[0]!.emit(ts.Events.ERROR);
    await settle();
    expect(hooks.failed).toHaveBeenCalledTimes(1);
    expect(Hls.instances).toHaveLength(1);
    expect(ts.players).toHaveLength(1);
  });

  it("reports at once a channel that played and then fails; the other format is not tried", async () => {
    const { video, Hls, hooks } = setUp();
    startLivePlayer(video.asVideo(), SOURCE, hooks);
    await settle();
    video.emit("playing");
    hlsAt(Hls, 0).emit(Hls.Events.ERROR, { fatal: true });
    await settle();
    expect(hooks.failed).toHaveBeenCalledTimes(1);
    expect(hooks.loadTs).not.toHaveBeenCalled();
    expect(video.src).toBe("");
  });

  it("ignores a non-fatal HLS error", async () => {
    const { video, Hls, hooks } = setUp();
    startLivePlayer(video.asVideo(), SOURCE, hooks);
    await settle();
    hlsAt(Hls, 0).emit(Hls.Events.ERROR, { fatal: false, details: "fragLoadError" });
    await settle();
    expect(hlsAt(Hls, 0).destroyed).toBe(false);
    expect(hooks.loadTs).not.toHaveBeenCalled();
    expect(hooks.failed).not.toHaveBeenCalled();
  });

  it("reports failed on the first error of a source without an alternate", async () => {
    const { video, hooks } = setUp({ nativeHls: "maybe" });
    const source = { url: HLS_URL, format: "hls" } as unknown as PlaybackSource;
    startLivePlayer(video.asVideo(), source, hooks);
    await settle();
    video.emit("error");
    expect(hooks.failed).toHaveBeenCalledTimes(1);
    expect(hooks.loadTs).not.toHaveBeenCalled();
  });

  it.each([
    ["the HLS library cannot be loaded", { hlsSupported: true }, true, undefined],
    ["hls.js says the platform is unsupported", { hlsSupported: false }, false, undefined],
    ["play() is refused for another reason than autoplay", { hlsSupported: true }, false, refused("NotSupportedError")],
  ])("takes the error path when %s", async (_name, options, loaderFails, playResult) => {
    const { video, ts, hooks } = setUp(options);
    if (loaderFails) hooks.loadHls = vi.fn(() => Promise.reject(new Error("offline")));
    if (playResult) {
      const first = playResult;
      video.playResult = () => {
        video.playResult = () => Promise.resolve();
        return first();
      };
    }
    startLivePlayer(video.asVideo(), SOURCE, hooks);
    await settle();
    expect(ts.players).toHaveLength(1);
    expect(hooks.failed).not.toHaveBeenCalled();
    expect(hooks.playBlocked).not.toHaveBeenCalled();
  });

  it("fails when neither format can be played because the libraries are unsupported", async () => {
    const { video, hooks } = setUp({ hlsSupported: false, tsSupported: false });
    startLivePlayer(video.asVideo(), SOURCE, hooks);
    await settle();
    expect(hooks.failed).toHaveBeenCalledTimes(1);
  });
});

describe("autoplay refusal", () => {
  it("calls playBlocked only; the attempt stays current and can still switch later", async () => {
    const { video, Hls, ts, hooks, events } = setUp();
    video.playResult = refused("NotAllowedError");
    startLivePlayer(video.asVideo(), SOURCE, hooks);
    await settle();
    expect(events).toEqual(["playBlocked"]);
    expect(hlsAt(Hls, 0).destroyed).toBe(false);
    expect(ts.players).toHaveLength(0);

    hlsAt(Hls, 0).emit(Hls.Events.ERROR, { fatal: true });
    await settle();
    expect(ts.players).toHaveLength(1);
    expect(hooks.failed).not.toHaveBeenCalled();
  });
});

describe("stale steps", () => {
  it("attaches and plays nothing when stopped while a library is still loading, and calls no hook", async () => {
    const { video, hooks } = setUp();
    const held = heldLoader<HlsClass>();
    hooks.loadHls = held.load as LoadHls;
    const Hls = fakeHlsClass();
    const stop = startLivePlayer(video.asVideo(), SOURCE, hooks);
    await settle();
    stop();
    held.release(Hls as unknown as HlsClass);
    await settle();
    expect(Hls.instances).toHaveLength(0);
    expect(video.playCalls).toEqual([]);
    expect(hooks.failed).not.toHaveBeenCalled();
    expect(hooks.loadTs).not.toHaveBeenCalled();
  });

  it("ignores a play() refusal that arrives after stop", async () => {
    const { video, hooks } = setUp({ nativeHls: "maybe" });
    let refuse!: (error: unknown) => void;
    video.playResult = () => new Promise((_resolve, reject) => (refuse = reject));
    const stop = startLivePlayer(video.asVideo(), SOURCE, hooks);
    await settle();
    stop();
    refuse(Object.assign(new Error("late"), { name: "NotAllowedError" }));
    await settle();
    expect(hooks.playBlocked).not.toHaveBeenCalled();
    expect(hooks.failed).not.toHaveBeenCalled();
  });

  it("ignores events of an earlier attempt's library player after the switch", async () => {
    const { video, Hls, ts, hooks } = setUp();
    startLivePlayer(video.asVideo(), SOURCE, hooks);
    await settle();
    const first = hlsAt(Hls, 0);
    const stale = first.listeners.get(Hls.Events.ERROR)![0]!;
    first.emit(Hls.Events.ERROR, { fatal: true });
    await settle();
    stale(Hls.Events.ERROR, { fatal: true });
    await settle();
    expect(ts.players).toHaveLength(1);
    expect(ts.players[0]!.destroyed).toBe(false);
    expect(hooks.failed).not.toHaveBeenCalled();
  });

  it("tears down on stop: handlers removed, library destroyed, element emptied; later stops leave the element alone", async () => {
    const { video, Hls, hooks } = setUp();
    const stop = startLivePlayer(video.asVideo(), SOURCE, hooks);
    await settle();
    video.paused = false;
    video.src = "blob:https://app.test/1";
    stop();
    expect(hlsAt(Hls, 0).destroyed).toBe(true);
    expect(video.onerror).toBeNull();
    expect(video.onplaying).toBeNull();
    expect(video.paused).toBe(true);
    expect(video.src).toBe("");

    // The element now serves another player; the old stop must not disturb it.
    const next = vi.fn();
    video.onerror = next;
    video.src = "https://elsewhere/";
    stop();
    expect(video.onerror).toBe(next);
    expect(video.src).toBe("https://elsewhere/");
    video.emit("error");
    expect(hooks.failed).not.toHaveBeenCalled();
  });

  it.each(["hls", "ts"] as const)("stops cleanly when the %s library throws while it is destroyed", async (format) => {
    const { video, Hls, ts, hooks } = setUp();
    const stop = startLivePlayer(video.asVideo(), { url: format === "hls" ? HLS_URL : TS_URL, format } as PlaybackSource, hooks);
    await settle();
    const library = format === "hls" ? hlsAt(Hls, 0) : ts.players[0]!;
    library.destroy = () => {
      throw new Error("destroy failed");
    };
    video.paused = false;
    expect(() => stop()).not.toThrow();
    expect(video.paused).toBe(true);
    expect(video.src).toBe("");
    expect(video.onerror).toBeNull();
    expect(hooks.failed).not.toHaveBeenCalled();
  });

  it.each([
    ["an HLS failure with an alternate starts no alternate", SOURCE, "hls"],
    ["a failure without an alternate reports nothing", { url: HLS_URL, format: "hls" } as unknown as PlaybackSource, "element"],
  ] as const)("stopped by page code during the teardown of a failed attempt: %s", async (_name, source, failure) => {
    const { video, Hls, hooks } = setUp({ nativeHls: failure === "element" ? "maybe" : "" });
    const stop = startLivePlayer(video.asVideo(), source, hooks);
    await settle();
    video.addEventListener("emptied", () => stop());
    if (failure === "hls") hlsAt(Hls, 0).emit(Hls.Events.ERROR, { fatal: true });
    else video.emit("error");
    await settle();
    expect(hooks.loadTs).not.toHaveBeenCalled();
    expect(hooks.failed).not.toHaveBeenCalled();
    expect(video.onerror).toBeNull();
    expect(video.playCalls).toHaveLength(1);
  });

  it("calls no hook after failed, and its stop is harmless", async () => {
    const { video, hooks } = setUp({ nativeHls: "maybe" });
    const source = { url: HLS_URL, format: "hls" } as unknown as PlaybackSource;
    const stop = startLivePlayer(video.asVideo(), source, hooks);
    await settle();
    video.emit("error");
    video.emit("error");
    stop();
    stop();
    expect(hooks.failed).toHaveBeenCalledTimes(1);
  });
});

describe("audio watchdog beside the player", () => {
  function advance(video: FakeVideo, clock: { now: number }, seconds: number, frames: number) {
    video.currentTime += seconds;
    clock.now += seconds * 1000;
    video.webkitDecodedFrameCount = (video.webkitDecodedFrameCount ?? 0) + frames;
    video.emit("timeupdate");
  }

  it("switches hls.js to its AAC rendition when the Dolby audio of the feed cannot be decoded", async () => {
    vi.stubGlobal("MediaSource", { isTypeSupported: (type: string) => !/ec-3|ac-3/.test(type) });
    const clock = { now: 0 };
    vi.spyOn(performance, "now").mockImplementation(() => clock.now);
    const { video, Hls, hooks } = setUp();
    startLivePlayer(video.asVideo(), SOURCE, hooks);
    await settle();
    const hls = hlsAt(Hls, 0);
    hls.audioTracks = [{ audioCodec: "ec-3" }, { audioCodec: "mp4a.40.2" }];
    hls.emit(Hls.Events.BUFFER_CODECS, { audio: { codec: "ec-3" } });
    video.readyState = 4;
    video.paused = false;
    advance(video, clock, 0.5, 30);
    advance(video, clock, 0.5, 30);
    expect(hls.audioTrack).toBe(1);
    expect(hooks.missing).not.toHaveBeenCalled();
  });

  it("reports the MPEG-TS library's stream without audio after 4 seconds, once", async () => {
    const clock = { now: 0 };
    vi.spyOn(performance, "now").mockImplementation(() => clock.now);
    const { video, ts, hooks, events } = setUp();
    startLivePlayer(video.asVideo(), { url: TS_URL, format: "ts", alternate: { url: HLS_URL, format: "hls" } }, hooks);
    await settle();
    ts.players[0]!.emit(ts.Events.MEDIA_INFO, { hasAudio: false });
    video.readyState = 4;
    video.paused = false;
    for (let i = 0; i < 12; i += 1) advance(video, clock, 0.5, 15);
    expect(events).toEqual([`missing ${WATCHDOG_SENTENCES.noAudio}`]);
  });
});
