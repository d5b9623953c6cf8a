import { beforeEach, describe, expect, it, vi } from "vitest";
import type { TsLibrary } from "../../src/libraries";
import { formatSize, playSaved, readStatus, refreshRecordings, show_error_text, stopSaved } from "../../src/recordings";
import { type FakeTsPlayer, fakeTsLibrary } from "./fake-media";
import { testPage } from "./page-fixture";

const core = vi.hoisted(() => ({ answers: new Map<string, unknown>() }));
vi.mock("../../src/bridge", () => ({
  invoke: async (cmd: string) => {
    if (!core.answers.has(cmd)) throw new Error(`unexpected command ${cmd}`);
    const answer = core.answers.get(cmd);
    if (answer instanceof Error) throw answer;
    return answer;
  },
  localFileUrl: (path: string) => `dp-file://localhost${path}`,
}));

const media = vi.hoisted(() => ({ library: undefined as unknown }));
vi.mock("../../src/libraries", () => ({
  loadHls: async () => {
    throw new Error("not used here");
  },
  loadTs: async () => media.library as TsLibrary,
}));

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
  it.each([
    [0, "0.0 MB"],
    [49_999, "0.0 MB"],
    [50_000, "0.1 MB"],
    [1_250_000, "1.3 MB"],
    [999_949_999, "999.9 MB"],
    [999_999_999, "1000.0 MB"],
    [1_000_000_000, "1.0 GB"],
    [1_500_000_000, "1.5 GB"],
    [12_345_678_901_234, "12345.7 GB"],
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
  it.each(["attachMediaElement", "load"] as const)("a player whose %s throws is still destroyed by the next stop", async (step) => {
    const ts = fakeTsLibrary();
    media.library = {
      ...ts,
      createPlayer: (source: unknown, config: unknown) => {
        const player = ts.createPlayer(source, config);
        player[step] = () => {
          throw new Error("media element refused");
        };
        return player;
      },
    };
    core.answers.set("recording_path", "/media/usb/News.ts");
    const page = testPage();
    await expect(playSaved(page, "News.ts")).rejects.toThrow("media element refused");
    const player: FakeTsPlayer = ts.players[0]!;
    expect(player.destroyed).toBe(false);
    stopSaved(page);
    expect(player.destroyed).toBe(true);
    expect(page.savedPlayer).toBeUndefined();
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
});
