import { describe, expect, it } from "vitest";
import { type FakeCore, type FakePanel, flowWorlds, Rejection, SERVICE, signIn, text, until, type World } from "./harness";

const open = flowWorlds();
let world: World | undefined;

const STORED = JSON.stringify({ tenant: SERVICE });
const IN_USE = "Your subscription’s connections are in use. Stop a stream before continuing.";
const ACTION_FAILED = "Could not start this action. Check the panel connection and recording folder.";
const b64 = (s: string) => Buffer.from(s).toString("base64");

async function signedIn(setUp?: (core: FakeCore, panel: FakePanel) => void): Promise<World> {
  world = await open({ stored: STORED, setUp });
  await signIn(world);
  await until(() => world!.core.count("recording_status") > 0);
  return world;
}

async function choose(w: World, id: string) {
  await w.page.selectOption("#picker select", id);
}

async function record(w: World) {
  const starts = w.core.count("recording_status");
  await until(() => w.page.isEnabled("#record"));
  await w.page.click("#record");
  // The action reads the status once; then its own sentence or the start follows.
  await until(() => w.core.count("recording_status") > starts);
  await until(() => w.page.isEnabled("#play"));
}

describe("record", () => {
  it("needs a chosen channel and calls nothing without one", async () => {
    const w = await signedIn();
    const before = w.core.calls.length;
    const panelBefore = w.panel.calls.length;
    await w.page.click("#record");
    await until(async () => (await text(w.page, "#status")) === "Choose a live channel first.");
    await w.page.click("#play");
    expect(w.core.calls.slice(before).filter((c) => c.cmd !== "recording_status" && c.cmd !== "recording_volumes")).toEqual([]);
    expect(w.panel.calls.length).toBe(panelBefore);
  });

  it.each([
    ["no free connection comes before no folder", { max: "1", active: "1", folder: null, active_rec: false }, IN_USE],
    ["no folder", { max: "2", active: "0", folder: null, active_rec: false }, "Choose a recording folder first."],
    ["a recording the last refresh has not shown", { max: "3", active: "0", folder: "/media/usb", active_rec: true }, "A recording is already in progress."],
    ["a running recording that takes the only connection", { max: "1", active: "0", folder: "/media/usb", active_rec: true }, IN_USE],
  ])("stops with its sentence when there is %s", async (_name, c, sentence) => {
    // With the page's timers held, no refresh runs between the change below and the click.
    world = await open({
      stored: STORED,
      fakeClock: true,
      setUp: (_core, panel) => (panel.account = { user_info: { max_connections: c.max, active_cons: c.active } }),
    });
    const w = world;
    await signIn(w);
    await until(() => w.core.count("recording_status") > 0);
    await choose(w, "2");
    w.core.status = { folder: c.folder, active: c.active_rec, message: "" };
    await w.page.click("#record");
    await until(async () => (await text(w.page, "#status")) === sentence);
    expect(w.core.count("start_recording")).toBe(0);
    expect(w.panel.count("get_short_epg")).toBe(0);
  });

  it.each([
    ["Until stopped", "", null, "hls"],
    ["2 hours", "120", 120, "ts"],
  ])("starts with %s and the budget, programme and stream address", async (_name, duration, minutes, format) => {
    const now = Date.now() / 1000;
    const w = await signedIn((core, panel) => {
      panel.account = { user_info: { max_connections: "3", active_cons: "1" } };
      panel.epg = { epg_listings: [{ start_timestamp: now - 600, stop_timestamp: now + 600, title: b64("Evening News") }] };
      core.status = { folder: "/media/usb/TV", active: false, message: "" };
    });
    await choose(w, "2");
    await w.page.selectOption("#duration", duration);
    await w.page.selectOption("#format", format);
    await w.page.check("#remux");
    await record(w);
    await until(() => w.core.count("start_recording") === 1);
    const start = w.core.calls.find((c) => c.cmd === "start_recording")!;
    expect(start.args).toEqual({
      url: `https://panel.example.net/live/ann/secret/2.${format === "ts" ? "ts" : "m3u8"}`,
      format,
      channel: "Two",
      program: "Evening News",
      durationMinutes: minutes,
      remux: true,
      activeConnections: 1,
      maxConnections: 3,
    });
    const epg = w.panel.calls.find((c) => c.action === "get_short_epg")!;
    expect(epg.query.get("stream_id")).toBe("2");
    expect(epg.query.get("limit")).toBe("3");
    // A refresh follows the start.
    const startAt = w.core.calls.indexOf(start);
    await until(() => w.core.calls.slice(startAt).some((c) => c.cmd === "recording_status"));
    expect(await text(w.page, "#status")).toBe("");
  });

  it("records with the programme Live when the programme request runs out of time", async () => {
    const w = await signedIn((core, panel) => {
      core.status = { folder: "/media/usb/TV", active: false, message: "" };
      panel.on("get_short_epg", () => "hang");
    });
    await choose(w, "1");
    await w.page.click("#record");
    await until(() => w.core.count("start_recording") === 1);
    expect(w.core.calls.find((c) => c.cmd === "start_recording")!.args.program).toBe("Live");
  });

  it.each([
    ["a plain sentence", "Finish the current recording before changing folders or starting another recording.", "Finish the current recording before changing folders or starting another recording."],
    ["a sentence with an address", "Could not reach https://panel.example.net/live/ann/secret/1.m3u8", ACTION_FAILED],
    ["a long sentence", "x".repeat(240), ACTION_FAILED],
    ["no string", { code: 5 }, ACTION_FAILED],
  ])("shows a refused start as %s", async (_name, reason, shown) => {
    const w = await signedIn((core) => {
      core.status = { folder: "/media/usb/TV", active: false, message: "" };
      core.on("start_recording", () => new Rejection(reason));
    });
    await choose(w, "1");
    await w.page.click("#record");
    await until(async () => (await text(w.page, "#status")) === shown);
  });

  it("stops a recording whose start finished after a sign-out", async () => {
    let release!: () => void;
    const gate = new Promise<void>((r) => (release = r));
    const w = await signedIn((core) => {
      core.status = { folder: "/media/usb/TV", active: false, message: "" };
      core.on("start_recording", async () => {
        await gate;
        return null;
      });
    });
    await choose(w, "1");
    await w.page.click("#record");
    await until(() => w.core.count("start_recording") === 1);
    await w.page.click("#logout");
    const stops = w.core.count("stop_recording");
    release();
    await until(() => w.core.count("stop_recording") === stops + 1);
    expect(await text(w.page, "#status")).toBe("");
  });

  it("gives up on the account read after 8 seconds", async () => {
    world = await open({ stored: STORED, fakeClock: true });
    const w = world;
    await signIn(w);
    w.panel.on("", () => "hang");
    await choose(w, "1");
    await w.page.click("#play");
    await until(() => w.panel.count("") === 2);
    await w.page.clock.runFor(7_900);
    expect(await w.page.isDisabled("#play")).toBe(true);
    await w.page.clock.runFor(200);
    await until(async () => (await text(w.page, "#status")) === ACTION_FAILED);
    expect(await w.page.isEnabled("#play")).toBe(true);
  });

  it("shows the fixed sentence when the account read fails", async () => {
    const w = await signedIn();
    w.panel.on("", () => ({ status: 500 }));
    await choose(w, "1");
    await w.page.click("#play");
    await until(async () => (await text(w.page, "#status")) === ACTION_FAILED);
    expect(await w.page.isEnabled("#play")).toBe(true);
  });
});

describe("watch", () => {
  it("with one view on a one-connection plan, Watch replaces it and Record is refused", async () => {
    const w = await signedIn((core, panel) => {
      panel.account = { user_info: { max_connections: 1, active_cons: 0 } };
      core.status = { folder: "/media/usb/TV", active: false, message: "" };
    });
    await choose(w, "1");
    await w.page.click("#play");
    await until(async () => !(await w.page.$eval("#live", (v) => (v as HTMLVideoElement).hidden)));
    // The panel now counts this page's view.
    w.panel.account = { user_info: { max_connections: 1, active_cons: 1 } };
    await choose(w, "2");
    await until(() => w.page.isEnabled("#play"));
    const before = w.panel.count("");
    await w.page.click("#play");
    await until(() => w.panel.count("") === before + 1);
    await until(() => w.page.isEnabled("#play"));
    expect(await text(w.page, "#status")).not.toBe(IN_USE);
    await w.page.click("#record");
    await until(async () => (await text(w.page, "#status")) === IN_USE);

    await w.page.click("#stop-live");
    expect(await w.page.$eval("#live", (v) => (v as HTMLVideoElement).hidden)).toBe(true);
  });
});
