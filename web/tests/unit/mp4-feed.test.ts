import { describe, expect, it } from "vitest";
import { boxesIn, fragmentTimes, levelLead, mediaType, readIndex, readMovie, runsOf, seekPointFor, SoundGaps, type Track } from "../../src/mp4-feed";

// A small fragmented MP4 as FFmpeg writes it with frag_keyframe+empty_moov+default_base_moof:
// ftyp, moov with a video and a sound track, two moof/mdat pairs and an mfra index.

function u32(n: number): number[] {
  return [(n >>> 24) & 255, (n >>> 16) & 255, (n >>> 8) & 255, n & 255];
}
function u64(n: number): number[] {
  return [...u32(Math.floor(n / 2 ** 32)), ...u32(n % 2 ** 32)];
}
function box(type: string, ...content: number[][]): number[] {
  const body = content.flat();
  return [...u32(8 + body.length), ...[...type].map((c) => c.charCodeAt(0)), ...body];
}
const zeros = (n: number) => new Array<number>(n).fill(0);

function track(id: number, timescale: number, handler: string, entry: number[]): number[] {
  return box(
    "trak",
    box("tkhd", [0, 0, 0, 3], u32(0), u32(0), u32(id), zeros(68)),
    box(
      "mdia",
      box("mdhd", [0, 0, 0, 0], u32(0), u32(0), u32(timescale), u32(0), zeros(4)),
      box("hdlr", zeros(4), zeros(4), [...handler].map((c) => c.charCodeAt(0)), zeros(13)),
      box("minf", box("stbl", box("stsd", zeros(4), u32(1), entry))),
    ),
  );
}
const avc1 = box("avc1", zeros(78), box("avcC", [1, 0x64, 0x00, 0x1f, 0xff]));
// ES descriptor (tag 3) > decoder configuration (tag 4, AAC) > specific information (tag 5):
// object type 2 (LC), then 5 (SBR) for the second entry.
const esds = (objectType: number) =>
  box("esds", zeros(4), [3, 25, 0, 1, 0], [4, 17, 0x40, 0x15, ...zeros(11)], [5, 2, objectType << 3, 0x10]);
// Two channels at 48 kHz, after the sample entry's and the audio entry's reserved fields.
const mp4a = (objectType = 2) => box("mp4a", zeros(16), [0, 2], zeros(6), [0xbb, 0x80, 0, 0], esds(objectType));

function trex(id: number, duration: number): number[] {
  return box("trex", zeros(4), u32(id), u32(1), u32(duration), u32(0), u32(0));
}

/** A moof with a video traf (per-sample durations) and a sound traf (the tfhd default). */
function moof(videoStart: number, videoDurations: number[], soundStart: number, soundSamples: number): number[] {
  const videoRun = box("trun", [0, 0, 0x03, 0x05], u32(videoDurations.length), u32(0), u32(0x2000000), ...videoDurations.map((d) => [...u32(d), ...u32(100)]));
  const soundRun = box("trun", [0, 0, 0x02, 0x01], u32(soundSamples), u32(0), ...zeros(soundSamples).map(() => u32(50)));
  return box(
    "moof",
    box("mfhd", zeros(4), u32(1)),
    box("traf", box("tfhd", [0, 0x02, 0, 0x38], u32(1), u32(3600), u32(100), u32(0)), box("tfdt", [1, 0, 0, 0], u64(videoStart)), videoRun),
    box("traf", box("tfhd", [0, 0x02, 0, 0x38], u32(2), u32(1024), u32(50), u32(0)), box("tfdt", [1, 0, 0, 0], u64(soundStart)), soundRun),
  );
}

function file(): { bytes: Uint8Array; moofs: number[] } {
  const head = [...box("ftyp", [..."isom"].map((c) => c.charCodeAt(0)), u32(512)), ...box("moov", box("mvhd", zeros(100)), track(1, 90000, "vide", avc1), track(2, 48000, "soun", mp4a()), box("mvex", trex(1, 0), trex(2, 0)))];
  // The first key frame held over 3 s of sound before it, then ordinary 40 ms frames.
  const first = [...moof(0, [270000, 3600, 3600], 0, 150), ...box("mdat", zeros(16))];
  const second = [...moof(277200, [3600, 3600], 147456, 4), ...box("mdat", zeros(16))];
  const moofs = [head.length, head.length + first.length];
  const entries = [
    [...u64(0), ...u64(moofs[0]!), 1, 1, 1],
    [...u64(277200), ...u64(moofs[1]!), 1, 1, 1],
  ].flat();
  const mfra = box("mfra", box("tfra", [1, 0, 0, 0], u32(1), u32(0), u32(2), entries), box("mfro", zeros(4), u32(0)));
  mfra.splice(mfra.length - 4, 4, ...u32(mfra.length));
  return { bytes: new Uint8Array([...head, ...first, ...second, ...mfra]), moofs };
}

describe("a fragmented MP4 file's head", () => {
  it("names its tracks, codecs and where the initialisation segment ends", () => {
    const { bytes, moofs } = file();
    const movie = readMovie(bytes)!;
    expect(movie.initEnd).toBe(moofs[0]);
    expect(movie.tracks).toEqual([
      { id: 1, timescale: 90000, kind: "vide", codec: "avc1.64001f", defaultDuration: 0, channels: 0, rate: 0 },
      { id: 2, timescale: 48000, kind: "soun", codec: "mp4a.40.2", defaultDuration: 0, channels: 2, rate: 48000 },
    ]);
  });

  it.each([
    ["a head cut inside moov", (b: Uint8Array) => b.subarray(0, 200)],
    ["a file without a moov", (b: Uint8Array) => b.subarray(0, 20)],
  ])("has no movie in %s", (_name, cut) => {
    expect(readMovie(cut(file().bytes))).toBeUndefined();
  });

  it.each([
    ["every codec known and supported", ["avc1.64001f", "mp4a.40.2"], ["video/mp4", 'video/mp4; codecs="avc1.64001f,mp4a.40.2"'], 'video/mp4; codecs="avc1.64001f,mp4a.40.2"'],
    ["a codec this reader does not know", ["avc1.64001f", undefined], ["video/mp4"], "video/mp4"],
    ["codecs the webview refuses, the bare type taken", ["hvc1", "ac-3"], ["video/mp4"], "video/mp4"],
    ["nothing the webview takes", ["avc1.64001f"], [], undefined],
  ])("chooses the Media Source type with %s", (_name, codecs, supported, type) => {
    const tracks = codecs.map((codec, i) => ({ id: i + 1, timescale: 1, kind: "vide", codec, defaultDuration: 0, channels: 0, rate: 0 }));
    expect(mediaType(tracks, (t) => (supported as string[]).includes(t))).toBe(type);
  });
});

describe("seeking and timing in a fragmented MP4 file", () => {
  const { bytes, moofs } = file();
  const movie = readMovie(bytes)!;
  const tracks: Track[] = movie.tracks;
  const mfra = boxesIn(bytes).find((b) => b.type === "mfra")!;
  const points = readIndex(bytes, mfra, tracks);

  it("reads the key frames of the video track from the index", () => {
    expect(points).toEqual([
      { time: 0, offset: moofs[0] },
      { time: 277200 / 90000, offset: moofs[1] },
    ]);
  });

  it.each([
    [0, 0],
    [3.07, 0],
    [3.08, 1],
    [500, 1],
    [-1, undefined],
  ])("starts reading for %s s at key frame %s", (time, index) => {
    expect(seekPointFor(points, time)).toBe(index === undefined ? undefined : points[index]);
  });

  it("times a fragment from its decode times and sample durations", () => {
    const second = boxesIn(bytes).filter((b) => b.type === "moof")[1]!;
    // Video from 3.08 s for 2 frames; sound from 3.072 s for 4 frames of 1024 samples.
    expect(fragmentTimes(bytes, second, tracks)).toEqual({ start: 147456 / 48000, end: (277200 + 7200) / 90000 });
  });

  it.each([
    ["a first frame held over the sound before it", [270000, 3600, 3600], [3600, 3600, 3600], 266400],
    ["ordinary first frames", [3600, 3600, 3600], [3600, 3600, 3600], 0],
    ["a first frame twice as long, as a slow start may have", [7200, 3600, 3600], [7200, 3600, 3600], 0],
  ])("moves the picture's first frame next to the second for %s", (_name, durations, leveled, start) => {
    const copy = new Uint8Array([...box("moov"), ...moof(0, durations, 0, 2)]);
    const fragment = boxesIn(copy)[1]!;
    levelLead(copy, fragment, tracks);
    const run = boxesIn(copy, fragment.body, fragment.end)[1]!;
    const trun = boxesIn(copy, run.body, run.end).find((b) => b.type === "trun")!;
    const view = new DataView(copy.buffer);
    expect([0, 1, 2].map((i) => view.getUint32(trun.body + 16 + i * 8))).toEqual(leveled);
    expect(fragmentTimes(copy, fragment, tracks.slice(0, 1))!.start * 90000).toBe(start);
  });
});

describe("a gap in an MP4 copy's sound", () => {
  // Fragments as FFmpeg's copy of a recording whose sound dropped out has them: the sound's times
  // jump while the picture's run on.
  const head = file().bytes.subarray(0, file().moofs[0]);
  const tracks = readMovie(head)!.tracks;
  const fragment = (video: number, sound: number, samples: number) => [...moof(video, [3600, 3600], sound, samples), ...box("mdat", zeros(300))];
  const body = [fragment(0, 0, 4), fragment(7200, 4 * 1024, 4), fragment(14400, 4 * 1024 * 2 + 48000 * 5, 4), fragment(21600, 4 * 1024 * 3 + 48000 * 5 + 3 * 1024, 4)];
  const bytes = new Uint8Array([...head, ...body.flat()]);
  const frame = new Uint8Array([0x21, 0x00, 0x49, 0x90, 0x02, 0x19, 0x00, 0x23, 0x80]);

  /** Feeds the fragments from byte `from` in pieces of `piece` bytes, and what comes out. */
  async function split(piece: number, from = head.length) {
    const asked: [string, number][] = [];
    const gaps = new SoundGaps(tracks, async (codec, channels) => {
      asked.push([codec, channels]);
      return frame;
    });
    gaps.restart(from);
    const out: Uint8Array[] = [];
    for (let at = from; at < bytes.length; at += piece) out.push(...(await gaps.split(bytes.slice(at, Math.min(bytes.length, at + piece)), at)));
    const joined = new Uint8Array(out.reduce((n, p) => n + p.length, 0));
    out.reduce((at, p) => (joined.set(p, at), at + p.length), 0);
    return { joined, asked };
  }

  it.each([7, 100, 333, 5000])("is filled with silent frames, in pieces of %s bytes", async (piece) => {
    const { joined, asked } = await split(piece);
    expect(asked).toEqual([["mp4a.40.2", 2]]);
    const moofs = boxesIn(joined).filter((b) => b.type === "moof");
    expect(moofs).toHaveLength(5);
    const sound = moofs.map((m) => runsOf(joined, m, tracks).find((r) => r.track.kind === "soun")!);
    // The silence runs from where the sound stopped to where it goes on, then the rest as it was.
    expect(sound.map((r) => [r.start, r.length])).toEqual([
      [0, 4096],
      [4096, 4096],
      [8192, 240_000],
      [248_192, 4096],
      [255_360, 4096],
    ]);
    const silent = boxesIn(joined).find((b, i, all) => b.type === "mdat" && all[i - 1]?.start === moofs[2]!.start)!;
    expect(silent.end - silent.body).toBe(Math.round(240_000 / 1024) * frame.length);
    // Everything read is handed on, in order.
    const without = new Uint8Array([...joined.subarray(0, moofs[2]!.start), ...joined.subarray(silent.end)]);
    expect(without).toEqual(bytes.subarray(head.length));
  });

  /** A fragment of sound samples with durations of their own. */
  const stretched = (sound: number, durations: number[]) => {
    const run = box("trun", [0, 0, 0x03, 0x01], u32(durations.length), u32(0), ...durations.map((d) => [...u32(d), ...u32(50)]));
    return [
      ...box("moof", box("mfhd", zeros(4), u32(1)), box("traf", box("tfhd", [0, 0x02, 0, 0], u32(2)), box("tfdt", [1, 0, 0, 0], u64(sound)), run)),
      ...box("mdat", zeros(50 * durations.length)),
    ];
  };

  it("that FFmpeg's copy covers with its last frame before it is filled after that frame, made one frame long", async () => {
    // The third sample covers five seconds.
    const file = new Uint8Array([...head, ...stretched(0, [1024, 1024, 1024 + 240_000]), ...stretched(243_072, [1024, 1024])]);
    for (const piece of [50, 5000]) {
      const gaps = new SoundGaps(tracks, async () => frame);
      gaps.restart(head.length);
      const out: number[] = [];
      for (let at = head.length; at < file.length; at += piece) for (const p of await gaps.split(file.slice(at, at + piece), at)) out.push(...p);
      const joined = new Uint8Array(out);
      const moofs = boxesIn(joined).filter((b) => b.type === "moof");
      const sound = moofs.map((m) => runsOf(joined, m, tracks)[0]!);
      expect(sound.map((r) => [r.start, r.length])).toEqual([
        [0, 3072],
        [3072, 240_000],
        [243_072, 2048],
      ]);
    }
  });

  it("covered by a frame with more sound after it in its fragment is left as it is", async () => {
    // FFmpeg's copy stretches the first frame over a lead: silence for it could only follow the
    // sound after it, out of order, which makes WebKitGTK flush the sound as playback starts.
    const file = new Uint8Array([...head, ...stretched(0, [1024 + 3840, 1024, 1024]), ...stretched(6912, [1024, 1024])]);
    let asked = 0;
    const gaps = new SoundGaps(tracks, async () => {
      asked++;
      return frame;
    });
    gaps.restart(head.length);
    const out: number[] = [];
    for (let at = head.length; at < file.length; at += 100) for (const p of await gaps.split(file.slice(at, at + 100), at)) out.push(...p);
    expect(asked).toBe(0);
    expect(new Uint8Array(out)).toEqual(file.subarray(head.length));
  });

  it("of three frames or fewer, and one before where reading started, are left as they are", async () => {
    const { joined, asked } = await split(1000, head.length + body[0]!.length + body[1]!.length + body[2]!.length);
    expect(asked).toEqual([]);
    expect(joined).toEqual(bytes.subarray(head.length + body[0]!.length + body[1]!.length + body[2]!.length));
  });
});
