import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import type { LivePlayerHooks, SportsWallOptions } from "../../src/components";
import type { Channel, PlaybackSource } from "../../src/panel";
import { settle } from "./fake-media";
import { PANEL, testPage } from "./page-fixture";

const commands: Array<{ cmd: string; args: unknown }> = [];
let status = { folder: "/media/usb" as string | null, active: false, message: "" };
// When set, `recording_status` answers only once this promise settles (and rejects with it).
let statusGate: Promise<unknown> | undefined;
vi.mock("../../src/bridge", () => {
  const invoke = async (cmd: string, args: unknown = {}) => {
    commands.push({ cmd, args });
    if (cmd === "recording_status" && statusGate) await statusGate;
    return cmd === "recording_status" ? { ...status } : cmd === "recording_volumes" || cmd === "list_recordings" ? [] : null;
  };
  return {
    invoke,
    invokeText: async (cmd: string, args: unknown = {}) => JSON.stringify(await invoke(cmd, args)),
    localFileUrl: (path: string) => `dp-file://localhost${path}`,
  };
});

const { runAction, wallChannels } = await import("../../src/actions");

const channels: Channel[] = [1, 2, 3, 4, 5, 6].map((n) => ({ id: String(n), name: `C${n}` }));

function setUp(account: unknown = { user_info: { max_connections: "4", active_cons: "0" } }) {
  vi.stubGlobal("fetch", async () => new Response(JSON.stringify(account), { status: 200 }));
  const started: Array<{ video: HTMLVideoElement; source: PlaybackSource; hooks: LivePlayerHooks; stops: number }> = [];
  const walls: Array<{ options: SportsWallOptions; closes: number }> = [];
  const page = testPage({
    startLivePlayer: (video, source, hooks) => {
      const entry = { video, source, hooks, stops: 0 };
      started.push(entry);
      return () => void (entry.stops += 1);
    },
    openSportsWall: (options) => {
      if (options.channels.length === 0) return undefined;
      const entry = { options, closes: 0 };
      walls.push(entry);
      return {
        close: () => {
          entry.closes += 1;
          options.onClose();
        },
        get activeConnections() {
          return 1;
        },
      };
    },
  });
  page.currentSession = { credentials: { username: "ann", password: "pw" }, external: 0, channels };
  const select = document.createElement("select");
  const option = (text: string, value: string) => Object.assign(document.createElement("option"), { text, value });
  select.add(option("Choose a channel", ""));
  for (const c of channels) select.add(option(c.name, c.id));
  page.el.picker.append(select);
  select.value = ""; // happy-dom may move the selection when the select enters the document
  page.channelSelect = select;
  return { page, started, walls, select };
}

beforeEach(() => {
  commands.length = 0;
  status = { folder: "/media/usb", active: false, message: "" };
  statusGate = undefined;
});
afterEach(() => vi.unstubAllGlobals());

describe("wall channels", () => {
  it.each([
    ["the chosen channel first, then the others", "3", ["3", "1", "2", "4"]],
    ["the first four without a choice", undefined, ["1", "2", "3", "4"]],
    ["a chosen channel among the first four once", "1", ["1", "2", "3", "4"]],
  ])("%s", (_name, chosen, ids) => {
    expect(wallChannels(channels, channels.find((c) => c.id === chosen)).map((c) => c.id)).toEqual(ids);
  });

  it("keeps fewer when the list is short", () => {
    expect(wallChannels(channels.slice(0, 2), undefined).map((c) => c.id)).toEqual(["1", "2"]);
  });
});

describe("actions", () => {
  it("Watch starts the live player on HLS with MPEG-TS as the alternate and wires its hooks", async () => {
    const { page, started, select } = setUp();
    select.value = "2";
    await runAction(page, "watch");
    expect(started).toHaveLength(1);
    expect(started[0]!.video).toBe(page.el.live);
    expect(started[0]!.source).toEqual({
      url: `${PANEL}/live/ann/pw/2.m3u8`,
      format: "hls",
      alternate: { url: `${PANEL}/live/ann/pw/2.ts`, format: "ts" },
    });
    // Shown with the engine's controls, which the hidden video was written without.
    expect([page.el.live.hidden, page.el.live.controls]).toEqual([false, true]);
    expect(page.liveCount).toBe(1);
    expect(page.busy).toBe(false);

    started[0]!.hooks.playBlocked?.();
    expect(page.el.status.textContent).toBe("Press Play to start this channel.");
    started[0]!.hooks.missing("No audio detected on this feed");
    expect(page.el.status.textContent).toBe("No audio detected on this feed");
    started[0]!.hooks.failed();
    expect(page.liveCount).toBe(0);
    expect(page.el.status.textContent).toBe("This channel could not be played.");

    // A second Watch stops the first player.
    await runAction(page, "watch");
    expect(started[0]!.stops).toBe(1);
    expect(started).toHaveLength(2);
  });

  it("the Sports Wall opens on the first four channels with the budget's capacity and closes on Stop playback", async () => {
    const { page, walls, started } = setUp({ user_info: { max_connections: "3", active_cons: "1" } });
    await runAction(page, "watch").catch(() => {}); // no channel chosen: refused before anything
    expect(started).toHaveLength(0);
    await runAction(page, "wall");
    expect(walls).toHaveLength(1);
    const { options } = walls[0]!;
    expect(options.channels.map((c) => c.id)).toEqual(["1", "2", "3", "4"]);
    expect(options.catalog).toBe(page.currentSession!.channels);
    expect(options.limit).toBe(2);
    expect(await options.source(channels[4]!, new AbortController().signal)).toEqual({
      url: `${PANEL}/live/ann/pw/5.m3u8`,
      format: "hls",
      alternate: { url: `${PANEL}/live/ann/pw/5.ts`, format: "ts" },
    });
    expect(page.openWall).toBeDefined();

    page.stopLive();
    expect(walls[0]!.closes).toBe(1);
    expect(page.openWall).toBeUndefined();
    expect(page.liveCount).toBe(0);
  });

  it("counts an open wall's tiles as the live count of the next budget", async () => {
    const { page, select } = setUp({ user_info: { max_connections: "2", active_cons: "0" } });
    await runAction(page, "wall");
    expect(page.openWall).toBeDefined();
    select.value = "2";
    await runAction(page, "record");
    const start = commands.find((c) => c.cmd === "start_recording");
    expect(start?.args).toMatchObject({ activeConnections: 1, maxConnections: 2, channel: "C2", url: `${PANEL}/live/ann/pw/2.m3u8` });
    expect(page.openWall).toBeDefined();
  });

  it("ends the session's views and picker and keeps saved playback and the status line", () => {
    const { page, started } = setUp();
    page.liveStop = () => started.push({} as never);
    page.el.status.textContent = "kept";
    page.endSession();
    expect(page.currentSession).toBeUndefined();
    expect(page.el.picker.childElementCount).toBe(0);
    expect(page.el.watch.hidden).toBe(true);
    expect(page.el.login.hidden).toBe(true);
    expect(page.el.status.textContent).toBe("kept");
    expect(started).toHaveLength(1);
  });
});

describe("the account and status reads", () => {
  /** A promise with its settling functions, for a read that answers when the test says. */
  function deferred<T>() {
    let resolve!: (value: T) => void;
    let reject!: (reason: unknown) => void;
    const promise = new Promise<T>((yes, no) => ((resolve = yes), (reject = no)));
    return { promise, resolve, reject };
  }
  const account = { user_info: { max_connections: "4", active_cons: "0" } };

  it.each([
    {
      name: "the account read fails first",
      first: "account" as const,
      shown: "Could not start this action. Check the panel connection and recording folder.",
    },
    {
      name: "the status read fails first",
      first: "status" as const,
      shown: "The recording catalog could not be read.",
    },
  ])("$name: busy holds until both reads have settled, then the failure shows", async ({ first, shown }) => {
    const { page, select } = setUp();
    const accountAnswer = deferred<Response>();
    const statusAnswer = deferred<unknown>();
    vi.stubGlobal("fetch", () => accountAnswer.promise);
    statusGate = statusAnswer.promise;
    select.value = "2";
    const action = runAction(page, "record");

    if (first === "account") accountAnswer.reject(new TypeError("offline"));
    else statusAnswer.reject("The recording catalog could not be read.");
    await settle();
    expect(page.busy).toBe(true);
    expect([page.el.play.disabled, page.el.record.disabled, page.el.wall.disabled]).toEqual([true, true, true]);
    expect(page.el.status.textContent).toBe("");

    if (first === "account") statusAnswer.resolve(undefined);
    else accountAnswer.resolve(new Response(JSON.stringify(account), { status: 200 }));
    await action;
    expect(page.busy).toBe(false);
    expect(page.el.play.disabled).toBe(false);
    expect(page.el.status.textContent).toBe(shown);
    expect(commands.map((c) => c.cmd)).toEqual(["recording_status"]);
  });
});
