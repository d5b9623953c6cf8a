import { afterEach, describe, expect, it, vi } from "vitest";
import { type HlsAudioPlayer, platformSupports, startAudioWatchdog, type TransportInfo, WATCHDOG_SENTENCES } from "../../src/watchdog";
import { FakeVideo, type Rendition } from "./fake-media";

const { dolby: DOLBY, noAudio: NO_AUDIO } = WATCHDOG_SENTENCES;

interface Setup {
  hls?: Partial<HlsAudioPlayer> & { audioTracks?: Rendition[] };
  transport?: TransportInfo;
  supports?: (codec: string) => boolean | undefined;
  counter?: "webkit" | "decoded" | "quality" | "none";
}

/** A playing, audible element with a frame counter, and a watchdog on it with a test clock. */
function watch(setup: Setup = {}) {
  const video = new FakeVideo();
  video.paused = false;
  video.readyState = 4;
  let frames = 0;
  const counter = setup.counter ?? "webkit";
  const sync = () => {
    if (counter === "webkit") video.webkitDecodedFrameCount = frames;
    if (counter === "decoded") video.decodedVideoFrames = frames;
  };
  if (counter === "quality") video.getVideoPlaybackQuality = () => ({ totalVideoFrames: frames + 5, droppedVideoFrames: 5 });
  sync();
  const hls = setup.hls ? ({ audioTracks: [], audioTrack: 0, levels: [], currentLevel: -1, loadLevel: 0, ...setup.hls } as HlsAudioPlayer) : undefined;
  const clock = { now: 1_000 };
  const missing = vi.fn<(sentence: string) => void>();
  const supports = vi.fn(setup.supports ?? (() => undefined));
  const stop = startAudioWatchdog(video.asVideo(), {
    hls: () => hls,
    transport: () => setup.transport,
    missing,
    supports,
    now: () => clock.now,
  });
  /** Plays on: media time and clock advance, `newFrames` more frames are decoded, then a timeupdate. */
  const play = (seconds: number, newFrames = 15, clockSeconds = seconds) => {
    video.currentTime += seconds;
    clock.now += clockSeconds * 1000;
    frames += newFrames;
    sync();
    video.emit("timeupdate");
  };
  /** Plays `seconds` more in half-second steps. */
  const playFor = (seconds: number) => {
    for (let t = 0; t < seconds - 1e-9; t += 0.5) play(0.5);
  };
  return { video, hls, missing, supports, stop, play, playFor };
}

afterEach(() => {
  vi.unstubAllGlobals();
});

describe("Dolby audio the platform cannot decode", () => {
  it.each([
    ["ac3", "ac-3"],
    ["AC-3", "ac-3"],
    ["ec3", "ec-3"],
    ["ec-3", "ec-3"],
    ["e-ac3", "ec-3"],
    ["E-AC-3", "ec-3"],
  ])("codec %s is acted on after 20 frames and one advancing interval, asking support for %s", (codec, asked) => {
    const w = watch({ transport: { audioCodec: codec }, supports: () => false });
    w.play(0.1, 21); // the first sample: nothing to compare with yet
    expect(w.missing).not.toHaveBeenCalled();
    w.play(0.1, 1);
    expect(w.supports).toHaveBeenCalledWith(asked);
    expect(w.missing.mock.calls).toEqual([[DOLBY]]);
  });

  it.each([
    ["supported", true, false],
    ["without an answer", undefined, false],
    ["refused", false, true],
  ])("support %s: reported %s", (_name, answer, reported) => {
    const w = watch({ transport: { audioCodec: "ec-3" }, supports: () => answer });
    w.play(0.5, 30);
    w.play(0.5, 30);
    expect(w.missing).toHaveBeenCalledTimes(reported ? 1 : 0);
  });

  it.each(["ac4", "eac3", "mp4a.40.2", "ac-3x", ""])("does not treat %j as Dolby", (codec) => {
    const w = watch({ transport: { audioCodec: codec }, supports: () => false });
    w.play(0.5, 30);
    w.play(0.5, 30);
    expect(w.missing).not.toHaveBeenCalled();
  });

  it("judges nothing while 20 frames or fewer have been decoded, though the time is counted", () => {
    const w = watch({ transport: { audioCodec: "ac-3", hasAudio: false }, supports: () => false });
    w.play(0.5, 5);
    for (let i = 0; i < 10; i += 1) w.play(0.5, 1);
    w.play(0.5, 5); // 20 frames, 5.5 s watched
    expect(w.missing).not.toHaveBeenCalled();
    w.play(0.5, 1); // 21 frames: both rules hold now; the Dolby sentence wins
    expect(w.missing.mock.calls).toEqual([[DOLBY]]);
  });

  it("takes the codec from the HLS audio track, then the transport info, then the current or loading level", () => {
    const cases: Array<[Setup, string]> = [
      [{ hls: { audioTracks: [{ audioCodec: "mp4a.40.2" }, { audioCodec: "ac-3" }], audioTrack: 1 }, transport: { audioCodec: "mp4a.40.2" } }, "ac-3"],
      [{ hls: { audioTracks: [{ audioCodec: "" }] }, transport: { audioCodec: "ec-3" }, }, "ec-3"],
      [{ hls: { levels: [{ audioCodec: "mp4a.40.2" }, { audioCodec: "ec-3" }], currentLevel: 1 } }, "ec-3"],
      [{ hls: { levels: [{ audioCodec: "mp4a.40.2" }, { audioCodec: "ac-3" }], currentLevel: -1, loadLevel: 1 } }, "ac-3"],
    ];
    for (const [setup, asked] of cases) {
      const w = watch({ ...setup, supports: () => false });
      w.play(0.5, 30);
      w.play(0.5, 30);
      expect(w.supports).toHaveBeenCalledWith(asked);
    }
  });
});

describe("no decoded audio", () => {
  it.each<[string, (v: FakeVideo) => void, TransportInfo | undefined, boolean]>([
    ["no decoded audio bytes", (v) => (v.webkitAudioDecodedByteCount = 0), undefined, true],
    ["an empty audio track list", (v) => (v.audioTracks = { length: 0 }), undefined, true],
    ["a transport without audio", () => {}, { hasAudio: false }, true],
    ["decoded audio bytes", (v) => (v.webkitAudioDecodedByteCount = 4096), undefined, false],
    ["no audio track list at all", () => {}, undefined, false],
    ["a transport with audio", (v) => (v.audioTracks = { length: 1 }), { hasAudio: true }, false],
  ])("%s after 4 seconds: reported %s", (_name, prepare, transport, reported) => {
    const w = watch(transport ? { transport } : {});
    prepare(w.video);
    w.play(0.5);
    w.playFor(3.5);
    expect(w.missing).not.toHaveBeenCalled();
    w.playFor(0.5);
    expect(w.missing.mock.calls).toEqual(reported ? [[NO_AUDIO]] : []);
  });

  it.each(["pause", "waiting", "seeking", "volumechange", "emptied"])("%s starts the 4 seconds again", (type) => {
    const w = watch({ transport: { hasAudio: false } });
    w.play(0.5);
    w.playFor(3.5);
    w.video.emit(type);
    w.play(0.5); // a fresh first sample
    w.playFor(3.5);
    expect(w.missing).not.toHaveBeenCalled();
    w.playFor(0.5);
    expect(w.missing.mock.calls).toEqual([[NO_AUDIO]]);
  });

  it.each<[string, (v: FakeVideo) => void]>([
    ["muted", (v) => (v.muted = true)],
    ["at volume 0", (v) => (v.volume = 0)],
    ["paused", (v) => (v.paused = true)],
    ["seeking", (v) => (v.seeking = true)],
    ["without a current frame", (v) => (v.readyState = 1)],
  ])("never judges an element that is %s, and counts afresh once it is audible again", (_name, make) => {
    const w = watch({ transport: { hasAudio: false } });
    w.play(0.5);
    w.playFor(3);
    make(w.video);
    w.playFor(10);
    expect(w.missing).not.toHaveBeenCalled();
    Object.assign(w.video, { muted: false, volume: 1, paused: false, seeking: false, readyState: 4 });
    w.play(0.5);
    w.playFor(3.5);
    expect(w.missing).not.toHaveBeenCalled();
    w.playFor(0.5);
    expect(w.missing).toHaveBeenCalledTimes(1);
  });

  it("counts the shorter of media time and clock time, and only intervals where both time and frames advance", () => {
    const w = watch({ transport: { hasAudio: false } });
    w.play(0.5);
    for (let i = 0; i < 7; i += 1) w.play(2, 15, 0.5); // media runs ahead of the clock: 3.5 s counted
    expect(w.missing).not.toHaveBeenCalled();
    w.play(2, 15, 0.5);
    const slow = watch({ transport: { hasAudio: false } });
    slow.play(0.5);
    for (let i = 0; i < 7; i += 1) slow.play(0.5, 15, 3); // the clock runs ahead of the media: 3.5 s counted
    expect(slow.missing).not.toHaveBeenCalled();
    slow.play(0.5, 15, 3);
    expect(slow.missing).toHaveBeenCalledTimes(1);
    const early = watch({ transport: { hasAudio: false } });
    early.play(0.5);
    for (let i = 0; i < 8; i += 1) early.play(0.5, 0); // frames stand still: nothing counted
    for (let i = 0; i < 7; i += 1) early.play(0.5); // 3.5 s counted
    expect(w.missing).toHaveBeenCalledTimes(1);
    expect(early.missing).not.toHaveBeenCalled();
  });

  it.each<[Setup["counter"], boolean]>([
    ["webkit", true],
    ["decoded", true],
    ["quality", true],
    ["none", false],
  ])("frame counter %s: judged %s", (counter, judged) => {
    const w = watch({ counter, transport: { hasAudio: false } });
    w.play(0.5);
    w.playFor(5);
    expect(w.missing).toHaveBeenCalledTimes(judged ? 1 : 0);
  });

  it("uses a present counter even when it reads 0 rather than falling back to another", () => {
    const w = watch({ counter: "quality", transport: { hasAudio: false } });
    w.video.webkitDecodedFrameCount = 0;
    w.play(0.5);
    w.playFor(5);
    expect(w.missing).not.toHaveBeenCalled();
  });
});

describe("switching to an AAC rendition", () => {
  it("chooses the first other AAC track once, watches it afresh, and then reports no audio because the codec is AAC", () => {
    const tracks: Rendition[] = [{ audioCodec: "ec-3" }, { audioCodec: "ac-3" }, { audioCodec: "mp4a.40.5" }, { audioCodec: "aac" }];
    const w = watch({ hls: { audioTracks: tracks, audioTrack: 0 }, supports: () => false });
    w.video.webkitAudioDecodedByteCount = 0;
    w.play(0.5, 30);
    w.play(0.5, 30);
    expect(w.hls!.audioTrack).toBe(2);
    expect(w.missing).not.toHaveBeenCalled();
    w.play(0.5);
    w.playFor(3.5);
    expect(w.missing).not.toHaveBeenCalled();
    w.playFor(0.5);
    expect(w.missing.mock.calls).toEqual([[NO_AUDIO]]);
    expect(w.hls!.audioTrack).toBe(2);
  });

  it("reports Dolby after 4 more seconds when the switched rendition still reports Dolby", () => {
    const transport = { audioCodec: "ec-3" };
    const w = watch({ hls: { audioTracks: [{ audioCodec: "" }, { audioCodec: "mp4a.40.2" }], audioTrack: 0 }, transport, supports: () => false });
    w.play(0.5, 30);
    w.play(0.5, 30);
    expect(w.hls!.audioTrack).toBe(1);
    w.hls!.audioTracks = [{ audioCodec: "" }, { audioCodec: "" }];
    w.play(0.5);
    w.playFor(3);
    expect(w.missing).not.toHaveBeenCalled();
    w.playFor(1);
    expect(w.missing.mock.calls).toEqual([[DOLBY]]);
  });

  it.each([
    ["returns a track", { audioCodec: "mp4a.40.2" }, 0],
    ["returns nothing", null, 1],
  ])("falls back to setAudioOption when no other AAC track is listed; it %s", (_name, answer, reports) => {
    const current = { audioCodec: "ec-3" };
    const aac = { audioCodec: "mp4a.40.2" };
    const setAudioOption = vi.fn(() => answer);
    const w = watch({
      hls: { audioTracks: [current], audioTrack: 0, allAudioTracks: [current, { audioCodec: "ec-3" }, aac], setAudioOption },
      supports: () => false,
    });
    w.play(0.5, 30);
    w.play(0.5, 30);
    expect(setAudioOption).toHaveBeenCalledWith(aac);
    expect(w.missing).toHaveBeenCalledTimes(reports);
  });

  it("reports the first finding at once without an HLS player", () => {
    const w = watch({ transport: { audioCodec: "ac-3" }, supports: () => false });
    w.play(0.5, 30);
    w.play(0.5, 30);
    expect(w.missing.mock.calls).toEqual([[DOLBY]]);
  });

  it("reports once at most, and never after stop", () => {
    const w = watch({ transport: { hasAudio: false } });
    w.play(0.5);
    w.playFor(10);
    expect(w.missing).toHaveBeenCalledTimes(1);
    const s = watch({ transport: { hasAudio: false } });
    s.play(0.5);
    s.playFor(3.5);
    s.stop();
    s.playFor(5);
    expect(s.missing).not.toHaveBeenCalled();
  });
});

describe("default support test", () => {
  it.each<[string, Record<string, unknown>, boolean | undefined]>([
    ["MediaSource", { MediaSource: { isTypeSupported: (t: string) => t === 'audio/mp4; codecs="ac-3"' } }, true],
    ["ManagedMediaSource without MediaSource", { MediaSource: undefined, ManagedMediaSource: { isTypeSupported: () => false } }, false],
    ["no media source", { MediaSource: undefined, ManagedMediaSource: undefined }, undefined],
    ["a media source without isTypeSupported", { MediaSource: {} }, undefined],
  ])("%s", (_name, globals, answer) => {
    for (const [key, value] of Object.entries(globals)) vi.stubGlobal(key, value);
    expect(platformSupports("ac-3")).toBe(answer);
  });
});
