import { describe, expect, it } from "vitest";
import { type FakeCore, type FakePanel, flowWorlds, isHidden, Rejection, text, until, type World } from "./harness";

const open = flowWorlds();
let world: World | undefined;

const FOLDER = "/media/usb/TV";
const entry = (name: string, bytes: number, modified = 1_700_000_000) => ({ name, bytes, modified });

// The page's own 2.5-second timer is held: refreshes run at start-up, on focus and after changes.
async function opened(setUp?: (core: FakeCore, panel: FakePanel) => void): Promise<World> {
  world = await open({ setUp, fakeClock: true });
  await until(() => world!.core.count("recording_status") > 0);
  return world;
}

describe("recordings section", () => {
  it("shows the folder, the status, the drives and the library as text", async () => {
    const w = await opened((core) => {
      core.status = { folder: FOLDER, active: true, message: "" };
      core.library = [entry("<b>News</b> - 2024-05-01 20-00.ts", 1_500_000_000), entry("Match.mp4", 999_999_999)];
      core.on("recording_volumes", () => [{ path: "/media/usb", name: "USB <i>Drive</i>", freeBytes: 64_000_000_000 }]);
    });
    await until(async () => (await w.page.$$("#library li")).length === 2);
    expect(await text(w.page, "#folder")).toBe(FOLDER);
    expect(await text(w.page, "#rec-status")).toBe("Recording…");
    expect(await text(w.page, "#choose")).toBe("Change Drive/Folder…");
    expect(await w.page.$$eval("#volumes li", (l) => l.map((e) => e.textContent))).toEqual(["USB <i>Drive</i> · /media/usb · 64.0 GB free"]);
    expect(await w.page.$$eval("#library li > span", (l) => l.map((e) => e.textContent))).toEqual([
      "<b>News</b> - 2024-05-01 20-00.ts · 1.5 GB",
      "Match.mp4 · 1000.0 MB",
    ]);
    expect(await w.page.$$eval("#library li:first-child button", (l) => l.map((e) => e.textContent))).toEqual(["Play in App", "Reveal", "Delete"]);
    expect(await w.page.$$("#library b, #volumes i")).toHaveLength(0);
    // A running recording: Stop & Save on, Record, folder choice and install off.
    expect(await w.page.isEnabled("#stop")).toBe(true);
    expect(await w.page.isDisabled("#choose")).toBe(true);
    expect(await w.page.isDisabled("#install")).toBe(true);
  });

  it("without a folder offers the choice and lists nothing", async () => {
    const w = await opened();
    await until(async () => (await text(w.page, "#folder")) !== "");
    expect(await text(w.page, "#folder")).toBe("Choose a folder on your internal or attached drive.");
    expect(await text(w.page, "#choose")).toBe("Choose Recording Folder…");
    expect(await w.page.$eval("#rec-status", (e) => getComputedStyle(e).display)).toBe("none");
    expect(w.core.count("list_recordings")).toBe(0);
    expect(await w.page.isDisabled("#stop")).toBe(true);
  });

  it.each([
    ["a failed status read", { status: true, list: false }, "Could not read the recording folder."],
    ["a failed library read", { status: false, list: true }, "The selected folder is unavailable. Reconnect the drive or choose another folder."],
  ])("shows its sentence after %s", async (_name, fail, sentence) => {
    const w = await opened((core) => {
      core.status = { folder: FOLDER, active: false, message: "" };
      if (fail.status) core.on("recording_status", () => new Rejection("Status at https://x failed"));
      if (fail.list) core.on("list_recordings", () => new Rejection("Folder gone."));
    });
    await until(async () => (await text(w.page, "#rec-status")) === sentence);
  });

  it("runs one refresh at a time and shares it with callers that come meanwhile", async () => {
    const w = await opened();
    await until(() => w.core.count("recording_volumes") === 1);
    const held = w.core.hold("recording_status");
    const before = w.core.count("recording_status");
    await w.page.evaluate(() => {
      for (let i = 0; i < 5; i++) window.dispatchEvent(new Event("focus"));
    });
    await w.page.clock.runFor(2_500);
    await until(() => held.waiting === 1);
    expect(w.core.count("recording_status")).toBe(before + 1);
    held.release();
    await until(() => w.core.count("recording_volumes") === 2);
    // The next request starts a new run.
    await w.page.evaluate(() => window.dispatchEvent(new Event("focus")));
    await until(() => w.core.count("recording_volumes") === 3);
    expect(w.core.count("recording_status")).toBe(before + 2);
  });

  it("rebuilds the library only when the folder or an entry changed", async () => {
    const w = await opened((core) => {
      core.status = { folder: FOLDER, active: false, message: "" };
      core.library = [entry("A.ts", 1_000_000)];
    });
    await until(async () => (await w.page.$$("#library li")).length === 1);
    await w.page.$eval("#library li", (li) => li.setAttribute("data-mark", "kept"));
    await w.page.evaluate(() => window.dispatchEvent(new Event("focus")));
    await until(() => w.core.count("list_recordings") === 2);
    // A refresh starts only once the previous one has ended.
    const reads = w.core.count("recording_status");
    await w.page.evaluate(() => window.dispatchEvent(new Event("focus")));
    await until(() => w.core.count("recording_status") === reads + 1);
    expect(await w.page.getAttribute("#library li", "data-mark")).toBe("kept");

    w.core.library = [entry("A.ts", 1_000_000, 1_700_000_001)];
    await w.page.evaluate(() => window.dispatchEvent(new Event("focus")));
    await until(async () => (await w.page.getAttribute("#library li", "data-mark")) === null);
  });

  it("deletes only after confirmation; Cancel and Escape delete nothing", async () => {
    const w = await opened((core) => {
      core.status = { folder: FOLDER, active: false, message: "" };
      core.library = [entry("Old Match.ts", 2_000_000)];
      core.on("delete_recording", () => {
        core.library = [];
        return null;
      });
    });
    await until(async () => (await w.page.$$("#library li")).length === 1);
    const deleteButton = "#library li button:nth-of-type(3)";

    await w.page.click(deleteButton);
    await until(() => w.page.$eval("#confirm-delete", (d) => (d as HTMLDialogElement).open));
    expect(await text(w.page, "#delete-label")).toBe("Delete “Old Match.ts” from this drive?");
    await w.page.click("#confirm-delete button[value=cancel]");
    await until(async () => !(await w.page.$eval("#confirm-delete", (d) => (d as HTMLDialogElement).open)));

    await w.page.click(deleteButton);
    await until(() => w.page.$eval("#confirm-delete", (d) => (d as HTMLDialogElement).open));
    await w.page.keyboard.press("Escape");
    await until(async () => !(await w.page.$eval("#confirm-delete", (d) => (d as HTMLDialogElement).open)));
    expect(w.core.count("delete_recording")).toBe(0);

    await w.page.click(deleteButton);
    await w.page.click("#confirm-delete button[value=delete]");
    await until(() => w.core.count("delete_recording") === 1);
    expect(w.core.calls.find((c) => c.cmd === "delete_recording")!.args).toEqual({ name: "Old Match.ts" });
    await until(async () => (await w.page.$$("#library li")).length === 0);
  });

  it("shows a refused delete through the rejection rule", async () => {
    const w = await opened((core) => {
      core.status = { folder: FOLDER, active: false, message: "" };
      core.library = [entry("A.ts", 1)];
      core.on("delete_recording", () => new Rejection("Invalid recording name."));
    });
    await until(async () => (await w.page.$$("#library li")).length === 1);
    await w.page.click("#library li button:nth-of-type(3)");
    await w.page.click("#confirm-delete button[value=delete]");
    await until(async () => (await text(w.page, "#status")) === "Invalid recording name.");
  });

  it("plays a saved MP4 by reading the local file protocol and reveals it", async () => {
    const w = await opened((core) => {
      core.status = { folder: FOLDER, active: false, message: "" };
      core.library = [entry("Match #1.mp4", 1)];
      core.on("recording_path", (args) => `${FOLDER}/${String(args.name)}`);
      core.on("reveal_recording", () => new Rejection("The file manager is not running."));
    });
    await until(async () => (await w.page.$$("#library li")).length === 1);
    await w.page.click("#library li button:nth-of-type(1)");
    await until(async () => !(await isHidden(w.page, "#saved")));
    // This browser has no such protocol, so the file cannot be read and playback is refused
    // with the fixed sentence.
    await until(async () => (await text(w.page, "#status")) === "This recording could not be opened. Check the drive connection.");
    await w.page.click("#library li button:nth-of-type(2)");
    await until(async () => (await text(w.page, "#status")) === "The file manager is not running.");
    expect(w.core.calls.find((c) => c.cmd === "reveal_recording")!.args).toEqual({ name: "Match #1.mp4" });
  });

  it("plays a saved .TS file through the MPEG-TS library, loaded only then", async () => {
    const w = await opened((core) => {
      core.status = { folder: FOLDER, active: false, message: "" };
      core.library = [entry("Match.TS", 1)];
      core.on("recording_path", (args) => `${FOLDER}/${String(args.name)}`);
    });
    await until(async () => (await w.page.$$("#library li")).length === 1);
    expect(w.assetRequests.some((p) => p.includes("mpegts-"))).toBe(false);
    await w.page.click("#library li button:nth-of-type(1)");
    await until(() => w.assetRequests.some((p) => p.includes("mpegts-")));
    await until(async () => !(await isHidden(w.page, "#saved")));
    // The library feeds the element through media source, never by the file URL itself.
    expect(await w.page.getAttribute("#saved", "src")).not.toBe("dp-file://localhost/media/usb/TV/Match.TS");
    expect(w.assetRequests.some((p) => p.includes("hls-"))).toBe(false);
  });

  it("stops a saved playback when the folder changes and before its file is deleted", async () => {
    const w = await opened((core) => {
      core.status = { folder: FOLDER, active: false, message: "" };
      core.library = [entry("A.mp4", 1), entry("B.mp4", 1)];
      core.on("recording_path", (args) => `${FOLDER}/${String(args.name)}`);
    });
    await until(async () => (await w.page.$$("#library li")).length === 2);
    await w.page.click("#library li:nth-child(1) button:nth-of-type(1)");
    await until(async () => !(await isHidden(w.page, "#saved")));
    await w.page.click("#library li:nth-child(1) button:nth-of-type(3)");
    await w.page.click("#confirm-delete button[value=delete]");
    await until(() => w.core.count("delete_recording") === 1);
    expect(await isHidden(w.page, "#saved")).toBe(true);
    expect(await w.page.getAttribute("#saved", "src")).toBeNull();

    await w.page.click("#library li:nth-child(2) button:nth-of-type(1)");
    await until(async () => !(await isHidden(w.page, "#saved")));
    w.core.status = { folder: "/media/other", active: false, message: "" };
    await w.page.evaluate(() => window.dispatchEvent(new Event("focus")));
    await until(() => isHidden(w.page, "#saved"));
  });

  it("a folder choice is followed by a refresh, and a refused one shows its sentence", async () => {
    const w = await opened((core) => core.on("choose_recording_folder", () => new Rejection("Finish the current recording before changing folders or starting another recording.")));
    await until(() => w.core.count("recording_volumes") === 1);
    await w.page.click("#choose");
    await until(async () => (await text(w.page, "#status")) === "Finish the current recording before changing folders or starting another recording.");
    w.core.on("choose_recording_folder", () => {
      w.core.status = { folder: FOLDER, active: false, message: "" };
      return null;
    });
    await w.page.click("#choose");
    await until(async () => (await text(w.page, "#folder")) === FOLDER);
  });
});

describe("update banner", () => {
  it("announces a found version and refuses to install while recording", async () => {
    const w = await opened((core) => {
      core.on("check_desktop_update", () => "0.2.0");
      core.status = { folder: FOLDER, active: false, message: "" };
    });
    await until(async () => !(await isHidden(w.page, "#updates")));
    expect(await text(w.page, "#update-label")).toBe("Desktop Player 0.2.0 is available.");
    w.core.status = { folder: FOLDER, active: true, message: "" };
    await w.page.click("#install");
    await until(async () => (await text(w.page, "#status")) === "Stop and save your recording before updating.");
    expect(w.core.count("install_desktop_update")).toBe(0);
    expect(await w.page.isEnabled("#settings")).toBe(true);
  });

  it.each([
    ["a failed check", "check", "#update-feedback", "Could not check for updates."],
    ["a failed install", "install", "#status", "The update could not be installed. You can continue using this version."],
  ])("shows its own sentence after %s", async (_name, which, selector, sentence) => {
    const w = await opened((core) => {
      core.on("check_desktop_update", () => (which === "check" ? new Rejection("Update server https://x down") : "0.2.0"));
      core.on("install_desktop_update", () => new Rejection("Signature mismatch."));
    });
    if (which === "install") {
      await until(async () => !(await isHidden(w.page, "#updates")));
      await w.page.click("#install");
    }
    await until(async () => (await text(w.page, selector)) === sentence);
  });
});
