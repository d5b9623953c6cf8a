import { afterEach, describe, expect, it, vi } from "vitest";
import type { SportsWall, SportsWallOptions } from "../../src/components";
import type { Channel, PlaybackSource } from "../../src/panel";
import { gridStep, openSportsWall, planSize } from "../../src/wall";
import { fakeTsLibrary, settle, tsLoader, type FakeTsLibrary } from "./fake-media";

const CHANNELS: Channel[] = ["A", "B", "C", "D", "E", "F"].map((name, i) => ({ id: String(i + 1), name }));

describe("planSize", () => {
  it.each<[unknown, number]>([
    [1, 1],
    [2, 2],
    [3, 2],
    [4, 4],
    [100, 4],
    [2_147_483_647, 4],
    [0, 4],
    ["0", 4],
    ["00", 1],
    [" Unlimited ", 4],
    ["UNLIMITED", 4],
    ["3", 2],
    [" 5 ", 4],
    ["", 1],
    ["-1", 1],
    ["+2", 1],
    ["2.0", 1],
    [2.5, 1],
    [-4, 1],
    [null, 1],
    [undefined, 1],
    [{ toString: () => "4" }, 1],
  ])("capacity %j gives the plan %d", (capacity, plan) => {
    expect(planSize(capacity)).toBe(plan);
  });
});

describe("gridStep", () => {
  it.each<[number, string, number, number]>([
    [0, "ArrowRight", 2, 1],
    [0, "ArrowRight", 1, 0],
    [1, "ArrowRight", 4, 1],
    [2, "ArrowRight", 4, 3],
    [2, "ArrowRight", 3, 2],
    [1, "ArrowLeft", 2, 0],
    [3, "ArrowLeft", 4, 2],
    [0, "ArrowLeft", 4, 0],
    [2, "ArrowLeft", 4, 2],
    [2, "ArrowUp", 3, 0],
    [3, "ArrowUp", 4, 1],
    [1, "ArrowUp", 4, 1],
    [0, "ArrowDown", 3, 2],
    [1, "ArrowDown", 3, 1],
    [1, "ArrowDown", 4, 3],
    [2, "ArrowDown", 4, 2],
    [0, "ArrowDown", 1, 0],
    [0, "Enter", 4, 0],
  ])("from %d, %s with %d tiles goes to %d", (index, key, count, next) => {
    expect(gridStep(index, key, count)).toBe(next);
  });
});

interface Opened {
  wall: SportsWall;
  dialog: HTMLDialogElement;
  onClose: ReturnType<typeof vi.fn>;
  source: ReturnType<typeof vi.fn>;
  signals: Map<string, AbortSignal[]>;
  tiles(): string[];
  tile(name: string): HTMLButtonElement;
  button(text: string): HTMLButtonElement;
  bottom(): string[];
  planLine(): HTMLElement;
  key(target: Element, key: string): KeyboardEvent;
}

/** Opens a wall whose tiles ask for their sources; by default the sources never answer. */
function open(options: Partial<SportsWallOptions> & { answer?: (channel: Channel) => Promise<PlaybackSource> } = {}): Opened {
  const signals = new Map<string, AbortSignal[]>();
  const source = vi.fn((channel: Channel, signal: AbortSignal) => {
    signals.set(channel.id, [...(signals.get(channel.id) ?? []), signal]);
    return options.answer ? options.answer(channel) : new Promise<PlaybackSource>(() => {});
  });
  const onClose = vi.fn();
  const wall = openSportsWall({
    channels: CHANNELS.slice(0, 4),
    catalog: CHANNELS,
    limit: 4,
    loadHls: () => Promise.reject(new Error("not in these tests")),
    loadTs: () => Promise.reject(new Error("not in these tests")),
    source,
    onClose,
    ...options,
  });
  if (!wall) throw new Error("the wall did not open");
  const dialog = document.querySelector<HTMLDialogElement>("dialog.sports-wall-player")!;
  const grid = () => dialog.querySelector(".wall-games")!;
  const rows = () => dialog.querySelectorAll(".wall-controls");
  const tileNodes = () =>
    [...grid().querySelectorAll<HTMLButtonElement>(".wall-game")].sort((a, b) => Number(a.style.order) - Number(b.style.order));
  const nameOf = (node: Element) => node.querySelector("span")!.textContent!;
  return {
    wall,
    dialog,
    onClose,
    source,
    signals,
    tiles: () => tileNodes().map(nameOf),
    tile: (name) => tileNodes().find((node) => nameOf(node) === name)!,
    button: (text) => [...dialog.querySelectorAll("button")].find((b) => b.textContent === text)!,
    bottom: () => [...rows()[1]!.querySelectorAll("button")].map((b) => b.textContent!),
    planLine: () => dialog.querySelector("p[role=status]")!,
    key: (target, key) => {
      const event = new KeyboardEvent("keydown", { key, bubbles: true, cancelable: true });
      target.dispatchEvent(event);
      return event;
    },
  };
}

afterEach(() => {
  document.body.replaceChildren();
  vi.restoreAllMocks();
  vi.unstubAllGlobals();
  vi.useRealTimers();
});

describe("opening", () => {
  it("shows the first channel alone, with sound, as the selected tile", () => {
    const w = open();
    expect(w.dialog.open).toBe(true);
    expect(w.dialog.getAttribute("aria-label")).toBe("Sports Wall");
    expect(w.dialog.id).toBe("");
    expect(w.dialog.querySelector("h2")!.textContent).toBe("Sports Wall");
    expect(w.tiles()).toEqual(["A"]);
    expect(w.wall.activeConnections).toBe(1);
    const tile = w.tile("A");
    const video = tile.querySelector("video")!;
    expect([tile.type, tile.getAttribute("aria-pressed"), video.muted, video.playsInline, video.crossOrigin]).toEqual([
      "button",
      "true",
      false,
      true,
      "anonymous",
    ]);
    expect(tile.querySelector("small")!.textContent).toBe("🔊 Audio");
    expect(tile.querySelector("small")!.hidden).toBe(false);
    expect(w.dialog.querySelector(".wall-games")!.getAttribute("data-size")).toBe("1");
    expect(w.bottom()).toEqual(["B", "C", "D"]);
    expect(w.button("Single").getAttribute("aria-pressed")).toBe("true");
    expect(w.source).toHaveBeenCalledTimes(1);
    expect(w.source.mock.calls[0]![0]).toEqual(CHANNELS[0]);
  });

  it.each<[number, boolean[], boolean]>([
    [1, [true, false, false], true],
    [2, [true, true, false], false],
    [3, [true, true, false], false],
    [4, [true, true, true], false],
    [2_147_483_647, [true, true, true], false],
  ])("capacity %d enables the layouts %j, the plan line shown: %s", (limit, enabled, planShown) => {
    const w = open({ limit });
    expect(["Single", "2-Up Split Screen", "4-Up Quad View"].map((t) => !w.button(t).disabled)).toEqual(enabled);
    expect(w.planLine().hidden).toBe(!planShown);
    expect(w.planLine().textContent).toBe(planShown ? "1-stream plan: tap any game to switch instantly" : "");
  });

  it("counts duplicate channels once, keeping the first place and the last record", () => {
    const renamed = { id: "1", name: "A again" };
    const w = open({ channels: [CHANNELS[0]!, CHANNELS[1]!, renamed, CHANNELS[2]!, CHANNELS[1]!, CHANNELS[3]!, CHANNELS[4]!] });
    expect(w.tiles()).toEqual(["A again"]);
    expect(w.bottom()).toEqual(["B", "C", "D"]);
  });

  it("opens nothing without a channel", () => {
    const onClose = vi.fn();
    const wall = openSportsWall({ channels: [], catalog: CHANNELS, limit: 4, loadHls: vi.fn(), loadTs: vi.fn(), source: vi.fn(), onClose });
    expect(wall).toBeUndefined();
    expect(document.querySelector("dialog")).toBeNull();
  });

  it("offers the replace chooser only when the catalog holds a channel", () => {
    expect(open().dialog.querySelector("label")!.firstChild!.textContent).toBe("Replace selected game");
    document.body.replaceChildren();
    expect(open({ catalog: [] }).dialog.querySelector("label")).toBeNull();
  });
});

describe("layouts", () => {
  it("with capacity 1 plays exactly one stream: a bottom-row channel replaces the single tile", () => {
    const w = open({ limit: 1 });
    w.button("B").click();
    expect(w.tiles()).toEqual(["B"]);
    expect(w.wall.activeConnections).toBe(1);
    expect(w.signals.get("1")![0]!.aborted).toBe(true);
    expect(w.bottom()).toEqual(["A", "C", "D"]);
  });

  it("keeps the selected fourth channel in the last slot of the 2-up layout and alone in Single", () => {
    const w = open();
    w.button("4-Up Quad View").click();
    expect(w.tiles()).toEqual(["A", "B", "C", "D"]);
    w.tile("D").click();
    w.button("2-Up Split Screen").click();
    expect(w.tiles()).toEqual(["A", "D"]);
    expect(w.bottom()).toEqual(["B", "C"]);
    expect(w.button("2-Up Split Screen").getAttribute("aria-pressed")).toBe("true");
    w.button("Single").click();
    expect(w.tiles()).toEqual(["D"]);
    expect(w.tile("D").getAttribute("aria-pressed")).toBe("true");
  });

  it("never restarts a tile whose channel stays shown, and mutes every tile but the selected one", () => {
    const w = open();
    w.button("4-Up Quad View").click();
    const a = w.tile("A");
    w.tile("C").click();
    w.button("2-Up Split Screen").click();
    w.button("4-Up Quad View").click();
    expect(w.tile("A")).toBe(a);
    expect(w.signals.get("1")).toHaveLength(1);
    expect(w.signals.get("3")).toHaveLength(1);
    expect(w.signals.get("2")).toHaveLength(2); // it left the screen in between
    const sound = w.tiles().map((name) => !w.tile(name).querySelector("video")!.muted);
    expect(sound).toEqual([false, false, true, false]);
    expect(w.tiles().map((name) => w.tile(name).querySelector("small")!.hidden)).toEqual([true, true, false, true]);
  });

  it("shows three tiles of a three-channel wall in the quad layout, two above and one below", () => {
    const w = open({ channels: CHANNELS.slice(0, 3) });
    w.button("4-Up Quad View").click();
    expect(w.tiles()).toEqual(["A", "B", "C"]);
    expect(w.tiles().map((name) => w.tile(name).style.order)).toEqual(["0", "1", "2"]);
    expect(w.wall.activeConnections).toBe(3);
    expect(w.bottom()).toEqual([]);
  });
});

describe("replacing the selected game", () => {
  function replace(w: Opened, id: string) {
    const select = w.dialog.querySelector("select")!;
    select.value = id;
    select.dispatchEvent(new Event("change"));
    return select;
  }

  it("brings a wall channel that is not shown into the selected slot without changing the wall", () => {
    const w = open();
    w.button("2-Up Split Screen").click();
    w.tile("B").click();
    const select = replace(w, "4");
    expect(select.value).toBe("");
    expect(w.tiles()).toEqual(["A", "D"]);
    expect(w.bottom()).toEqual(["B", "C"]);
  });

  it("puts another channel in place of the selected one, which leaves the wall", () => {
    const w = open();
    w.button("2-Up Split Screen").click();
    w.tile("B").click();
    replace(w, "6");
    expect(w.tiles()).toEqual(["A", "F"]);
    expect(w.bottom()).toEqual(["C", "D"]);
    expect(w.signals.get("2")!.every((signal) => signal.aborted)).toBe(true);
    expect(w.tile("F").getAttribute("aria-pressed")).toBe("true");
    w.button("4-Up Quad View").click();
    expect(w.tiles()).toEqual(["A", "F", "C", "D"]);
  });

  it("does nothing for the placeholder", () => {
    const w = open();
    replace(w, "");
    expect(w.tiles()).toEqual(["A"]);
    expect(w.source).toHaveBeenCalledTimes(1);
  });
});

describe("tile failures and resuming", () => {
  it("marks a tile whose source fails, and selecting it makes a fresh tile", async () => {
    let fail = true;
    const w = open({ answer: () => (fail ? Promise.reject(new Error("no source")) : new Promise(() => {})) });
    await settle();
    const tile = w.tile("A");
    expect(tile.querySelector("video")!.getAttribute("data-failed")).toBe("true");
    expect(tile.querySelector("[role=status]")!.textContent).toBe("Channel unavailable. Select to retry.");
    fail = false;
    tile.click();
    await settle();
    expect(w.tile("A")).not.toBe(tile);
    expect(w.tile("A").querySelector("video")!.hasAttribute("data-failed")).toBe(false);
    expect(w.source).toHaveBeenCalledTimes(2);
  });

  it("resumes a paused tile that has data when it is selected and clears its message", async () => {
    const w = open();
    const tile = w.tile("A");
    const video = tile.querySelector("video")!;
    tile.querySelector("[role=status]")!.textContent = "Select to play";
    Object.defineProperty(video, "readyState", { configurable: true, value: 2 });
    const play = vi.spyOn(video, "play").mockResolvedValue(undefined);
    tile.click();
    await settle();
    expect(play).toHaveBeenCalledTimes(1);
    expect(tile.querySelector("[role=status]")!.textContent).toBe("");
  });

  it("does not start a tile whose source answers after the tile was stopped", async () => {
    let answer!: (source: PlaybackSource) => void;
    const loadHls = vi.fn(() => Promise.reject(new Error("not loaded here")));
    const w = open({ limit: 1, loadHls, answer: () => new Promise((resolve) => (answer = resolve)) });
    const video = w.tile("A").querySelector("video")!;
    const first = answer;
    w.button("B").click();
    first({ url: "https://panel.example.net/live/a/b/1.m3u8", format: "hls", alternate: { url: "x", format: "ts" } });
    await settle();
    expect(loadHls).not.toHaveBeenCalled();
    expect(video.hasAttribute("data-failed")).toBe(false);
  });
});

describe("fullscreen", () => {
  function fakeFullscreen() {
    let current: Element | null = null;
    Object.defineProperty(document, "fullscreenElement", { configurable: true, get: () => current });
    const request = vi.fn(async function (this: Element) {
      current = this;
    });
    const exit = vi.fn(async () => {
      current = null;
    });
    Object.defineProperty(HTMLElement.prototype, "requestFullscreen", { configurable: true, value: request });
    Object.defineProperty(document, "exitFullscreen", { configurable: true, value: exit });
    return {
      request,
      exit,
      restore() {
        delete (HTMLElement.prototype as { requestFullscreen?: unknown }).requestFullscreen;
        delete (document as { exitFullscreen?: unknown }).exitFullscreen;
        delete (document as { fullscreenElement?: unknown }).fullscreenElement;
      },
    };
  }

  it("double-clicking a tile that is not selected selects it and makes that tile fullscreen", async () => {
    const fullscreen = fakeFullscreen();
    try {
      const w = open();
      w.button("4-Up Quad View").click();
      const c = w.tile("C");
      c.click();
      c.click();
      c.dispatchEvent(new MouseEvent("dblclick", { bubbles: true }));
      await settle();
      expect(c.getAttribute("aria-pressed")).toBe("true");
      expect(fullscreen.request.mock.contexts).toEqual([c]);
      w.key(c, "f");
      await settle();
      expect(fullscreen.exit).toHaveBeenCalledTimes(1);
    } finally {
      fullscreen.restore();
    }
  });

  it("the f key on a tile selects it and asks for fullscreen; a failure stands in the plan line", async () => {
    const w = open({ limit: 4 });
    w.button("2-Up Split Screen").click();
    const event = w.key(w.tile("B"), "F");
    await settle();
    expect(event.defaultPrevented).toBe(true);
    expect(w.tile("B").getAttribute("aria-pressed")).toBe("true");
    expect(w.planLine().hidden).toBe(false);
    expect(w.planLine().textContent).toBe("Fullscreen is unavailable.");
  });
});

describe("keyboard", () => {
  it("leads from the only tile of the Single layout to the bottom row and to Single", () => {
    const w = open();
    const tile = w.tile("A");
    w.key(tile, "ArrowDown");
    expect(document.activeElement).toBe(w.button("B"));
    tile.focus();
    w.key(tile, "ArrowRight");
    expect(document.activeElement).toBe(w.button("B"));
    const up = w.key(tile, "ArrowUp");
    expect(up.defaultPrevented).toBe(true);
    expect(document.activeElement).toBe(w.button("Single"));
  });

  it("moves the focus between tiles in the grid without changing the selection", () => {
    const w = open();
    w.button("4-Up Quad View").click();
    w.key(w.tile("A"), "ArrowRight");
    expect(document.activeElement).toBe(w.tile("B"));
    w.key(w.tile("B"), "ArrowDown");
    expect(document.activeElement).toBe(w.tile("D"));
    w.key(w.tile("D"), "ArrowLeft");
    expect(document.activeElement).toBe(w.tile("C"));
    w.key(w.tile("C"), "ArrowUp");
    expect(document.activeElement).toBe(w.tile("A"));
    expect(w.tile("A").getAttribute("aria-pressed")).toBe("true");
    w.key(w.tile("A"), "ArrowUp");
    expect(document.activeElement).toBe(w.button("4-Up Quad View"));
  });

  it("walks the rows' usable buttons, skipping disabled layouts, and goes down or up to the selected tile", () => {
    const w = open({ limit: 1 });
    w.key(w.button("Single"), "ArrowRight");
    expect(document.activeElement).toBe(w.button("Fullscreen"));
    w.key(w.button("Fullscreen"), "ArrowLeft");
    w.key(w.button("Single"), "ArrowLeft");
    expect(document.activeElement).toBe(w.button("Single"));
    w.key(w.button("Close Sports Wall"), "ArrowRight");
    expect(document.activeElement).toBe(w.button("Close Sports Wall"));
    w.key(w.button("Single"), "ArrowDown");
    expect(document.activeElement).toBe(w.tile("A"));
    w.key(w.button("D"), "ArrowLeft");
    expect(document.activeElement).toBe(w.button("C"));
    w.key(w.button("C"), "ArrowUp");
    expect(document.activeElement).toBe(w.tile("A"));
  });

  it("lets no key pressed inside the wall reach the page", () => {
    const w = open();
    const page = vi.fn();
    document.addEventListener("keydown", page);
    w.key(w.tile("A"), "x");
    w.key(w.button("Single"), "ArrowDown");
    document.removeEventListener("keydown", page);
    expect(page).not.toHaveBeenCalled();
  });
});

describe("closing", () => {
  it.each<[string, (w: Opened) => void]>([
    ["Escape", (w) => w.key(w.tile("A") ?? w.dialog, "Escape")],
    ["the cancel event", (w) => w.dialog.dispatchEvent(new Event("cancel", { cancelable: true }))],
    ["the close button", (w) => w.button("Close Sports Wall").click()],
    ["the page's close", (w) => w.wall.close()],
    ["leaving the page", () => window.dispatchEvent(new Event("pagehide"))],
  ])("%s closes the wall once: tiles stopped, dialog removed, onClose called once", (_name, close) => {
    const w = open();
    w.button("4-Up Quad View").click();
    close(w);
    close(w);
    w.wall.close();
    window.dispatchEvent(new Event("pagehide"));
    expect(w.onClose).toHaveBeenCalledTimes(1);
    expect(w.dialog.isConnected).toBe(false);
    expect(w.dialog.open).toBe(false);
    expect([...w.signals.values()].flat().every((signal) => signal.aborted)).toBe(true);
    expect(w.wall.activeConnections).toBe(0);
  });

  it("tears the replace chooser down", () => {
    const catalog = Array.from({ length: 50 }, (_, i) => ({ id: String(i + 1), name: `Game ${i + 1}` }));
    const w = open({ channels: catalog.slice(0, 2), catalog });
    const search = w.dialog.querySelector<HTMLInputElement>("input[type=search]")!;
    const content = search.closest("label")!.nextElementSibling!.firstElementChild!.firstElementChild as HTMLElement;
    w.wall.close();
    search.value = "Game 7";
    search.dispatchEvent(new Event("input"));
    expect(content.style.height).toBe(`${50 * 44}px`);
  });
});

describe("tile sentences through the live player", () => {
  const tsSource = (channel: Channel): Promise<PlaybackSource> =>
    Promise.resolve({ url: `https://panel.example/live/u/p/${channel.id}.ts`, format: "ts", alternate: undefined } as unknown as PlaybackSource);

  // Each case plays the selected tile through the real player and a fake MPEG-TS library, and
  // drives it to one of the player's reports.
  const cases: Array<{ name: string; sentence: string; drive: (library: FakeTsLibrary, video: HTMLVideoElement) => void }> = [
    {
      name: "the library fails: unavailable",
      sentence: "Channel unavailable. Select to retry.",
      drive: (library) => library.players[0]!.emit("error"),
    },
    {
      name: "the feed's Dolby audio cannot be decoded: no sound",
      sentence: "This browser cannot play the Dolby audio on this feed.",
      drive: (library, video) => {
        library.players[0]!.emit("media_info", { audioCodec: "ac-3", hasAudio: true });
        let frames = 0;
        Object.defineProperty(video, "paused", { value: false, configurable: true });
        Object.defineProperty(video, "readyState", { value: 4, configurable: true });
        Object.defineProperty(video, "webkitDecodedFrameCount", { get: () => frames, configurable: true });
        for (let second = 1; second <= 3; second += 1) {
          frames = second * 25;
          Object.defineProperty(video, "currentTime", { value: second, configurable: true });
          video.dispatchEvent(new Event("timeupdate"));
        }
      },
    },
    {
      name: "the feed brings no audio: no sound",
      sentence: "No audio detected on this feed",
      drive: (library, video) => {
        library.players[0]!.emit("media_info", { audioCodec: "mp4a.40.2", hasAudio: false });
        let frames = 0;
        Object.defineProperty(video, "paused", { value: false, configurable: true });
        Object.defineProperty(video, "readyState", { value: 4, configurable: true });
        Object.defineProperty(video, "webkitDecodedFrameCount", { get: () => frames, configurable: true });
        // Six seconds of playback, by the media's time and by the clock.
        for (let second = 1; second <= 6; second += 1) {
          frames = second * 25;
          vi.advanceTimersByTime(1000);
          Object.defineProperty(video, "currentTime", { value: second, configurable: true });
          video.dispatchEvent(new Event("timeupdate"));
        }
      },
    },
  ];

  for (const c of cases) {
    it(`shows the player's sentence on the tile when ${c.name}`, async () => {
      vi.useFakeTimers({ toFake: ["performance"] });
      vi.stubGlobal("MediaSource", { isTypeSupported: (type: string) => !/ac-3|ec-3/.test(type) });
      vi.spyOn(HTMLMediaElement.prototype, "play").mockResolvedValue(undefined);
      const library = fakeTsLibrary();
      const w = open({ answer: tsSource, loadTs: tsLoader(library) });
      await settle();
      const video = w.tile("A").querySelector("video")!;
      expect(library.players).toHaveLength(1);
      c.drive(library, video);
      await settle();
      expect(w.tile("A").querySelector("[role=status]")!.textContent).toBe(c.sentence);
    });
  }

  it("asks to select a tile whose playback the autoplay policy refused", async () => {
    vi.spyOn(HTMLMediaElement.prototype, "play").mockRejectedValue(new DOMException("refused", "NotAllowedError"));
    const w = open({ answer: tsSource, loadTs: tsLoader(fakeTsLibrary()) });
    await settle();
    expect(w.tile("A").querySelector("[role=status]")!.textContent).toBe("Select to play");
  });
});
