import { beforeEach, describe, expect, it, vi } from "vitest";
import type { TsLibrary } from "../../src/libraries";
import type { MediaFeed } from "../../src/media-feed";
import { formatSize, playSaved, readStatus, RECORDING_SENTENCES, refreshRecordings, show_error_text, stopSaved } from "../../src/recordings";
import { testPage } from "./page-fixture";

const core = vi.hoisted(() => ({ answers: new Map<string, unknown>() }));
vi.mock("../../src/bridge", () => {
  const invoke = async (cmd: string) => {
    if (!core.answers.has(cmd)) throw new Error(`unexpected command ${cmd}`);
    const answer = core.answers.get(cmd);
    if (answer instanceof Error) throw answer;
    return answer;
  };
  return {
    invoke,
    // As the shell hands an answer over: its compact JSON text.
    invokeText: async (cmd: string) => JSON.stringify(await invoke(cmd)),
    localFileUrl: (path: string) => `dp-file://localhost${path}`,
  };
});

const media = vi.hoisted(() => ({ library: undefined as unknown }));
vi.mock("../../src/libraries", () => ({
  loadHls: async () => {
    throw new Error("not used here");
  },
  loadTs: async () => media.library as TsLibrary,
  loadTsParts: async () => ({ default: media.library }),
}));

/** The readers of saved files, as playSaved starts them: what each was asked, and its answer. */
const feeds = vi.hoisted(() => ({
  started: [] as { kind: "ts" | "mp4"; url: string; destroyed: boolean }[],
  /** The feeds themselves, as their owner holds them. */
  made: [] as MediaFeed[],
  /** How the next feed's `ready` settles. */
  ready: (): Promise<boolean> => Promise.resolve(true),
}));
function fakeFeed(kind: "ts" | "mp4", url: string): MediaFeed {
  const record = { kind, url, destroyed: false };
  feeds.started.push(record);
  const feed: MediaFeed = {
    ready: feeds.ready(),
    destroy: () => {
      record.destroyed = true;
    },
  };
  feeds.made.push(feed);
  return feed;
}
vi.mock("../../src/ts-feed", () => ({ feedTransportStream: (_video: unknown, url: string) => fakeFeed("ts", url) }));
vi.mock("../../src/mp4-feed", () => ({ feedFragmentedMp4: (_video: unknown, url: string) => fakeFeed("mp4", url) }));

beforeEach(() => {
  core.answers.clear();
});

const FIXED = "Could not start this action. Check the panel connection and recording folder.";

describe("show_error_text", () => {
  it.each([
    ["Choose a recording folder first.", "Choose a recording folder first."],
    ["x".repeat(239), "x".repeat(239)],
    ["x".repeat(240), FIXED],
    ["", FIXED],
    ["The stream server returned HTTP 404.", "The stream server returned HTTP 404."],
    ["Failed at https://panel/x", FIXED],
    ["Failed at HTTPS://panel/x", FIXED],
    ["Failed at Http://panel", FIXED],
    ["see /LIVE/ user", FIXED],
    ["bad Player_API.php answer", FIXED],
    ["http:", FIXED],
    [new Error("Choose a recording folder first."), FIXED],
    [null, FIXED],
    [undefined, FIXED],
    [42, FIXED],
    [{ message: "x" }, FIXED],
  ])("%j shows %j", (value, shown) => {
    expect(show_error_text(value, FIXED)).toBe(shown);
  });
});

describe("formatSize", () => {
  // Each rounding step of the decimal value, just below and at its half: halves go up alike,
  // whatever the nearest binary fraction of the quotient is.
  it.each([
    [0, "0.0 MB"],
    [49_999, "0.0 MB"],
    [50_000, "0.1 MB"],
    [149_999, "0.1 MB"],
    [150_000, "0.2 MB"],
    [1_049_999, "1.0 MB"],
    [1_050_000, "1.1 MB"],
    [1_150_000, "1.2 MB"],
    [1_250_000, "1.3 MB"],
    [999_949_999, "999.9 MB"],
    [999_950_000, "1000.0 MB"],
    [999_999_999, "1000.0 MB"],
    [1_000_000_000, "1.0 GB"],
    [1_049_999_999, "1.0 GB"],
    [1_050_000_000, "1.1 GB"],
    [1_149_999_999, "1.1 GB"],
    [1_150_000_000, "1.2 GB"],
    [1_250_000_000, "1.3 GB"],
    [1_350_000_000, "1.4 GB"],
    [1_500_000_000, "1.5 GB"],
    [9_999_999_999, "10.0 GB"],
    [12_345_678_901_234, "12345.7 GB"],
    [9_007_199_254_740_991, "9007199.3 GB"],
  ])("%d bytes read %s", (bytes, text) => {
    expect(formatSize(bytes)).toBe(text);
  });
});

describe("recording status shape", () => {
  it.each([
    [{ folder: "/media/usb/TV", active: true, message: "" }, true],
    [{ folder: null, active: false, message: "Saved." }, true],
    [{ folder: 3, active: false, message: "" }, false],
    [{ folder: null, active: "yes", message: "" }, false],
    [{ folder: null, active: false }, false],
    [[], false],
    [null, false],
  ])("%j is accepted: %s", (value, ok) => {
    if (ok) expect(readStatus(value)).toEqual(value);
    else expect(() => readStatus(value)).toThrow();
  });
});

describe("saved playback", () => {
  beforeEach(() => {
    feeds.started.length = 0;
    feeds.made.length = 0;
    feeds.ready = () => Promise.resolve(true);
  });

  it.each([
    ["News.ts", "ts"],
    ["Match.TS", "ts"],
    ["Match.mp4", "mp4"],
  ] as const)("%s is fed to the saved video by the %s reader, shown with the engine's controls", async (name, kind) => {
    core.answers.set("recording_path", `/media/usb/${name}`);
    const page = testPage();
    const saved = page.el.saved;
    expect([saved.hidden, saved.controls]).toEqual([true, false]);
    await playSaved(page, name);
    expect(feeds.started).toEqual([{ kind, url: `dp-file://localhost/media/usb/${name}`, destroyed: false }]);
    expect([saved.hidden, saved.controls, page.savedName]).toEqual([false, true, name]);
    stopSaved(page);
    expect(feeds.started[0]!.destroyed).toBe(true);
  });

  it("gives the file's address to the video when its reader cannot play it here", async () => {
    feeds.ready = () => Promise.resolve(false);
    core.answers.set("recording_path", "/media/usb/Match.mp4");
    const page = testPage();
    await playSaved(page, "Match.mp4");
    expect(page.el.saved.src).toBe("dp-file://localhost/media/usb/Match.mp4");
  });

  it("fails the play when the file cannot be read", async () => {
    feeds.ready = () => Promise.reject(new Error("read failed"));
    core.answers.set("recording_path", "/media/usb/News.ts");
    await expect(playSaved(testPage(), "News.ts")).rejects.toThrow("read failed");
  });

  it("holds the reader at once, so a stop while it still reads destroys it and the play gives up", async () => {
    let open = (_fed: boolean) => {};
    feeds.ready = () => new Promise((resolve) => (open = resolve));
    core.answers.set("recording_path", "/media/usb/News.ts");
    const page = testPage();
    const play = vi.spyOn(page.el.saved, "play");
    const playing = playSaved(page, "News.ts");
    await vi.waitFor(() => expect(feeds.started).toHaveLength(1));
    stopSaved(page);
    expect(feeds.started[0]!.destroyed).toBe(true);
    open(false);
    await playing;
    expect(play).not.toHaveBeenCalled();
    expect(page.el.saved.getAttribute("src")).toBeNull();
  });

  it("shows the decode sentence when a transport stream fails after it started, and only then", async () => {
    core.answers.set("recording_path", "/media/usb/News.ts");
    const page = testPage();
    await playSaved(page, "News.ts");
    page.el.saved.dispatchEvent(new Event("error"));
    expect(page.el.status.textContent).toBe(RECORDING_SENTENCES.decodeFailed);
    page.el.status.textContent = "";
    stopSaved(page);
    page.el.saved.dispatchEvent(new Event("error"));
    expect(page.el.status.textContent).toBe("");
  });

  it.each(["News.ts", "Match.mp4"])("says %s could not be opened when it cannot be read any more while it plays", async (name) => {
    core.answers.set("recording_path", `/media/usb/${name}`);
    const page = testPage();
    await playSaved(page, name);
    // The reader fails, and then the media ends with its error.
    feeds.made[0]!.onFailure?.("read");
    page.el.saved.dispatchEvent(new Event("error"));
    expect(page.el.status.textContent).toBe(RECORDING_SENTENCES.openFailed);
    page.el.status.textContent = "";
    stopSaved(page);
    feeds.made[0]!.onFailure?.("read");
    expect(page.el.status.textContent).toBe("");
  });
});

describe("refresh of the recordings section", () => {
  const usb = { name: "USB", path: "/media/usb", freeBytes: 2_000_000_000 };
  const disk = { name: "Disk", path: "/", freeBytes: 50_000_000 };

  it("redraws the drive list only when the drives changed, so a selection in it survives a refresh", async () => {
    const page = testPage();
    core.answers.set("recording_status", { folder: null, active: false, message: "" });
    const shown = () => [...page.el.volumes.children].map((item) => item.textContent);
    const steps: Array<[string, unknown, string[], "kept" | "redrawn"]> = [
      ["first read", [usb], ["USB · /media/usb · 2.0 GB free"], "redrawn"],
      ["the same drives", [{ ...usb }], ["USB · /media/usb · 2.0 GB free"], "kept"],
      ["free space changed", [{ ...usb, freeBytes: 1_000_000_000 }], ["USB · /media/usb · 1.0 GB free"], "redrawn"],
      ["a drive added", [{ ...usb, freeBytes: 1_000_000_000 }, disk], ["USB · /media/usb · 1.0 GB free", "Disk · / · 50.0 MB free"], "redrawn"],
      ["the read fails", new Error("no drives"), [], "redrawn"],
      ["still failing", new Error("no drives"), [], "kept"],
      ["an empty list after a failure", [], [], "kept"],
      ["drives again", [disk], ["Disk · / · 50.0 MB free"], "redrawn"],
    ];
    for (const [step, answer, texts, redraw] of steps) {
      core.answers.set("recording_volumes", answer);
      const before = [...page.el.volumes.children];
      const marker = document.createElement("li");
      page.el.volumes.append(marker); // stands for the user's selection inside the list
      await refreshRecordings(page);
      expect(page.el.volumes.contains(marker), step).toBe(redraw === "kept");
      marker.remove();
      expect(shown(), step).toEqual(texts);
      if (redraw === "kept") expect([...page.el.volumes.children], step).toEqual(before);
    }
  });

  it("rebuilds the library and sets its texts only when the folder or an entry changed", async () => {
    const page = testPage();
    core.answers.set("recording_volumes", []);
    const news = { name: "News.ts", bytes: 1_150_000_000, modified: 200 };
    const film = { name: "Film.mp4", bytes: 2_000_000, modified: 100 };
    const steps: Array<[string, string | null, unknown, string[], "kept" | "rebuilt"]> = [
      ["first read", "/media/usb", [news, film], ["News.ts · 1.2 GB", "Film.mp4 · 2.0 MB"], "rebuilt"],
      ["the same entries again", "/media/usb", [{ ...news }, { ...film }], ["News.ts · 1.2 GB", "Film.mp4 · 2.0 MB"], "kept"],
      ["a size changed", "/media/usb", [news, { ...film, bytes: 2_100_000 }], ["News.ts · 1.2 GB", "Film.mp4 · 2.1 MB"], "rebuilt"],
      ["a time changed", "/media/usb", [news, { ...film, bytes: 2_100_000, modified: 101 }], ["News.ts · 1.2 GB", "Film.mp4 · 2.1 MB"], "rebuilt"],
      ["the order changed", "/media/usb", [{ ...film, bytes: 2_100_000, modified: 101 }, news], ["Film.mp4 · 2.1 MB", "News.ts · 1.2 GB"], "rebuilt"],
      ["another folder with the same entries", "/media/disk", [{ ...film, bytes: 2_100_000, modified: 101 }, news], ["Film.mp4 · 2.1 MB", "News.ts · 1.2 GB"], "rebuilt"],
      ["the list fails", "/media/disk", "The selected folder is unavailable.", [], "rebuilt"],
      ["it fails again", "/media/disk", "The selected folder is unavailable.", [], "kept"],
      ["entries again", "/media/disk", [news], ["News.ts · 1.2 GB"], "rebuilt"],
      ["an answer without the expected shape", "/media/disk", [{ name: "Film.mp4" }], ["News.ts · 1.2 GB"], "kept"],
      ["the same answer again", "/media/disk", [{ name: "Film.mp4" }], ["News.ts · 1.2 GB"], "kept"],
      ["no folder", null, undefined, [], "rebuilt"],
    ];
    const failing = new Map<string, string>([
      ["the list fails", RECORDING_SENTENCES.folderUnavailable],
      ["it fails again", RECORDING_SENTENCES.folderUnavailable],
      ["an answer without the expected shape", RECORDING_SENTENCES.readFailed],
      ["the same answer again", RECORDING_SENTENCES.readFailed],
    ]);
    const texts = () => [page.el.choose, page.el.folder].map((element) => element.firstChild);
    for (const [step, folder, answer, shown, change] of steps) {
      core.answers.set("recording_status", { folder, active: false, message: "" });
      if (answer === undefined) core.answers.delete("list_recordings");
      else core.answers.set("list_recordings", typeof answer === "string" ? new Error(answer) : answer);
      const before = { items: [...page.el.library.children], folder: page.el.folder.textContent, texts: texts() };
      await refreshRecordings(page);
      const items = [...page.el.library.children];
      expect(items.map((item) => item.querySelector("span")!.textContent), step).toEqual(shown);
      expect(page.el.recStatus.textContent, step).toBe(failing.get(step) ?? "");
      // Identity, not likeness: a rebuilt library has equal new items.
      const same = (now: unknown[], then: unknown[]) => now.length === then.length && now.every((node, i) => node === then[i]);
      if (change === "kept") expect(same(items, before.items), step).toBe(true);
      else if (before.items.length > 0) expect(items.some((item) => before.items.includes(item)), step).toBe(false);
      // A text that stays the same keeps its text node.
      if (page.el.folder.textContent === before.folder) expect(same(texts(), before.texts), step).toBe(true);
    }
    expect(page.el.folder.textContent).toBe("Choose a folder on your internal or attached drive.");
    expect(page.el.choose.textContent).toBe("Choose Recording Folder…");
  });

  // A drive list of another shape is no drive list, as when the call fails: nothing is said of
  // it, the status sentence stays and the library is read. A library of another shape is a
  // failed read, unlike a rejected call, which empties the library.
  const noDrives = "reads as no drives, silently, and the library is still read";
  const failedRead = "reads as a failed read and the drives and the library stay as they were";
  const film = { name: "Film.mp4", bytes: 2_000_000, modified: 100 };
  const news = { name: "News.ts", bytes: 1_150_000_000, modified: 200 };
  const drawn = { drives: ["USB · /media/usb · 2.0 GB free"], library: ["Film.mp4 · 2.0 MB"] };
  const newsDrawn = { drives: [], library: ["News.ts · 1.2 GB", "Film.mp4 · 2.0 MB"] };
  it.each([
    ["recording_volumes", "a drive list that is no list", noDrives, { path: "/media/usb" }, "Recording saved.", newsDrawn],
    ["recording_volumes", "a drive without its free space", noDrives, [{ name: "USB", path: "/media/usb" }], "Recording saved.", newsDrawn],
    ["recording_volumes", "a drive with a negative size", noDrives, [{ ...usb, freeBytes: -1 }], "Recording saved.", newsDrawn],
    ["list_recordings", "a library that is no list", failedRead, "News.ts", RECORDING_SENTENCES.readFailed, drawn],
    ["list_recordings", "an entry without its size", failedRead, [{ name: "News.ts", modified: 200 }], RECORDING_SENTENCES.readFailed, drawn],
    ["list_recordings", "an entry whose time is text", failedRead, [{ name: "News.ts", bytes: 188, modified: "200" }], RECORDING_SENTENCES.readFailed, drawn],
  ])("%s: %s %s", async (command, _name, _outcome, answer, recStatus, shown) => {
    const page = testPage();
    const status = { folder: "/media/usb", active: false, message: "Recording saved." };
    const answers = (library: unknown[]) => {
      core.answers.set("recording_status", status);
      core.answers.set("recording_volumes", [usb]);
      core.answers.set("list_recordings", library);
    };
    answers([film]);
    await refreshRecordings(page);
    const lists = () => [page.el.volumes, page.el.library].map((list) => [...list.children]);
    const texts = () => {
      const [drives, library] = lists();
      return { drives: drives!.map((item) => item.textContent), library: library!.map((item) => item.querySelector("span")!.textContent) };
    };
    const before = lists();
    expect(texts()).toEqual(drawn);

    // The library changes too, so that a run that ends early shows.
    answers([news, film]);
    core.answers.set(command, answer);
    await refreshRecordings(page);
    expect(page.el.recStatus.textContent).toBe(recStatus);
    expect(texts()).toEqual(shown);
    // Lists that show what they showed have the same items, not redrawn ones.
    if (shown === drawn) lists().flat().forEach((item, i) => expect(item).toBe(before.flat()[i]));

    // The next good answer is drawn as usual.
    answers([film]);
    await refreshRecordings(page);
    expect(page.el.recStatus.textContent).toBe("Recording saved.");
    expect(texts()).toEqual(drawn);
  });
});
