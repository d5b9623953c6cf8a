// The recordings section (status line, folder, drives, saved recordings and their playback)
// and the update banner.
import { invoke, invokeText, localFileUrl } from "./bridge";
import type { Page } from "./controller";
import { emptyVideo, makeButton, showVideo } from "./dom";
import { loadTsParts } from "./libraries";
import { feedFragmentedMp4 } from "./mp4-feed";
import { feedTransportStream } from "./ts-feed";

/** A silent AAC frame, from the MPEG-TS library, loaded only when an MP4 copy's sound has a gap. */
const silentFrame = async (codec: string, channels: number) => (await loadTsParts()).AAC.getSilentFrame(codec, channels) ?? undefined;

export const RECORDING_SENTENCES = {
  chooseFailed: "Could not choose the recording folder.",
  openFailed: "This recording could not be opened. Check the drive connection.",
  deleteFailed: "Could not delete the recording.",
  decodeFailed: "This recording could not be decoded.",
  readFailed: "Could not read the recording folder.",
  folderUnavailable: "The selected folder is unavailable. Reconnect the drive or choose another folder.",
  noFolder: "Choose a folder on your internal or attached drive.",
  recording: "Recording…",
  chooseFolder: "Choose Recording Folder…",
  changeFolder: "Change Drive/Folder…",
  updateCheckFailed: "Could not check for updates.",
  installFailed: "The update could not be installed. You can continue using this version.",
  stopBeforeUpdate: "Stop and save your recording before updating.",
} as const;

export interface RecordingStatus {
  folder: string | null;
  active: boolean;
  message: string;
}

interface Volume {
  name: string;
  path: string;
  freeBytes: number;
}

interface LibraryEntry {
  name: string;
  bytes: number;
  modified: number;
}

const HIDDEN_MARKERS = ["http:", "https:", "player_api.php", "/live/"];

/**
 * The core's rejection sentence when it is safe to show (a short plain sentence that names no
 * address); anything else, including every error that is not a string, gives `fixed`.
 */
export function show_error_text(value: unknown, fixed: string): string {
  if (typeof value !== "string" || value === "" || value.length >= 240) return fixed;
  const lower = value.toLowerCase();
  return HIDDEN_MARKERS.some((marker) => lower.includes(marker)) ? fixed : value;
}

/**
 * Decimal sizes: GB with one decimal from 1,000,000,000 bytes on, else MB with one decimal,
 * rounded to nearest with halves up. The rounding works on the whole byte count in integers:
 * a binary quotient such as 1.15 lies just below its decimal value and would round down.
 */
export function formatSize(bytes: number): string {
  const gigabytes = bytes >= 1e9;
  // A tenth of the unit; a fraction of a byte never moves a rounding step, which lies on a
  // whole byte count.
  const tenth = gigabytes ? 100_000_000n : 100_000n;
  const tenths = (BigInt(Math.floor(bytes)) + tenth / 2n) / tenth;
  return `${tenths / 10n}.${tenths % 10n} ${gigabytes ? "GB" : "MB"}`;
}

function isRecord(value: unknown): value is Record<string, unknown> {
  return typeof value === "object" && value !== null && !Array.isArray(value);
}

function isCount(value: unknown): value is number {
  return typeof value === "number" && Number.isFinite(value) && value >= 0;
}

export function readStatus(value: unknown): RecordingStatus {
  if (
    !isRecord(value) ||
    !(value.folder === null || typeof value.folder === "string") ||
    typeof value.active !== "boolean" ||
    typeof value.message !== "string"
  ) {
    throw new Error("unexpected recording status");
  }
  return { folder: value.folder, active: value.active, message: value.message };
}

function readVolumes(value: unknown): Volume[] {
  if (!Array.isArray(value)) throw new Error("unexpected volume list");
  return value.map((v: unknown) => {
    if (!isRecord(v) || typeof v.name !== "string" || typeof v.path !== "string" || !isCount(v.freeBytes)) {
      throw new Error("unexpected volume");
    }
    return { name: v.name, path: v.path, freeBytes: v.freeBytes };
  });
}

function readLibrary(value: unknown): LibraryEntry[] {
  if (!Array.isArray(value)) throw new Error("unexpected library");
  return value.map((e: unknown) => {
    if (!isRecord(e) || typeof e.name !== "string" || !isCount(e.bytes) || typeof e.modified !== "number") {
      throw new Error("unexpected library entry");
    }
    return { name: e.name, bytes: e.bytes, modified: e.modified };
  });
}

/** The answer's JSON text read by `reader`; undefined when it is not of the expected shape. */
function readAnswer<T>(text: string, reader: (value: unknown) => T): T | undefined {
  try {
    return reader(JSON.parse(text));
  } catch {
    return undefined;
  }
}

/**
 * Sets an element's text only when it differs: the same text set again still replaces the text
 * node, and the page then pays a style and layout pass for nothing at every refresh.
 */
function setText(element: HTMLElement, text: string): void {
  if (element.textContent !== text) element.textContent = text;
}

export function stopSaved(page: Page): void {
  page.savedGeneration += 1;
  const player = page.savedPlayer;
  page.savedPlayer = undefined;
  page.savedName = undefined;
  try {
    player?.destroy();
  } catch {
    // The element is emptied below either way.
  }
  const saved = page.el.saved;
  emptyVideo(saved);
  saved.hidden = true;
}

/** Refreshes the section; while a refresh runs, callers share it instead of queueing another. */
export function refreshRecordings(page: Page): Promise<void> {
  if (page.refreshRun) return page.refreshRun;
  const run = refreshOnce(page).finally(() => {
    if (page.refreshRun === run) page.refreshRun = undefined;
  });
  page.refreshRun = run;
  return run;
}

async function refreshOnce(page: Page): Promise<void> {
  const el = page.el;
  let status: RecordingStatus;
  try {
    status = readStatus(await invoke("recording_status"));
  } catch {
    el.recStatus.textContent = RECORDING_SENTENCES.readFailed;
    return;
  }
  if ((page.lastStatus === undefined || page.lastStatus.folder !== status.folder) && page.savedName !== undefined) {
    stopSaved(page);
  }
  page.lastStatus = status;
  page.updateControls();
  const folder = status.folder;
  setText(el.choose, folder ? RECORDING_SENTENCES.changeFolder : RECORDING_SENTENCES.chooseFolder);
  setText(el.folder, folder ? folder : RECORDING_SENTENCES.noFolder);
  setText(el.recStatus, status.message !== "" ? status.message : status.active ? RECORDING_SENTENCES.recording : "");

  const [volumes, library] = await Promise.allSettled([
    invokeText("recording_volumes"),
    folder ? invokeText("list_recordings") : Promise.resolve("[]"),
  ]);

  // No drive list, whether the call failed or its answer has another shape, shows no drives and
  // says nothing; the status line keeps its sentence and the library is read as usual.
  const drives = (volumes.status === "fulfilled" && readAnswer(volumes.value, readVolumes)) || [];
  // Lists are redrawn only when their data changed, so a refresh keeps the user's text selection.
  const drivesKey = JSON.stringify(drives);
  if (drivesKey !== page.volumesKey) {
    page.volumesKey = drivesKey;
    el.volumes.replaceChildren(
      ...drives.map((v) => {
        const item = document.createElement("li");
        item.textContent = `${v.name} · ${v.path} · ${formatSize(v.freeBytes)} free`;
        return item;
      }),
    );
  }

  // A rejected library call empties the library; an answer without the expected shape fails the
  // run, and the library keeps its last content. The key is the folder and the list's text as the
  // core wrote it, so that an unchanged list, however long, is recognised without reading it or
  // copying it into a longer text.
  let list = "[]";
  if (library.status === "fulfilled") list = library.value;
  else setText(el.recStatus, RECORDING_SENTENCES.folderUnavailable);
  if (page.libraryKey?.folder === folder && page.libraryKey.list === list) return;
  const entries = readAnswer(list, readLibrary);
  if (!entries) {
    setText(el.recStatus, RECORDING_SENTENCES.readFailed);
    return;
  }
  page.libraryKey = { folder, list };
  el.library.replaceChildren(...entries.map((entry) => libraryItem(page, entry)));
}

function libraryItem(page: Page, entry: LibraryEntry): HTMLLIElement {
  const item = document.createElement("li");
  const text = document.createElement("span");
  text.textContent = `${entry.name} · ${formatSize(entry.bytes)}`;
  const failed = (error: unknown) => page.showStatus(show_error_text(error, RECORDING_SENTENCES.openFailed));
  item.append(
    text,
    makeButton("Play in App", () => void playSaved(page, entry.name).catch(failed)),
    makeButton("Reveal", () => void invoke("reveal_recording", { name: entry.name }).catch(failed)),
    makeButton("Delete", () => {
      try {
        askDelete(page, entry.name);
      } catch (error) {
        failed(error);
      }
    }),
  );
  return item;
}

/**
 * Plays a saved recording in `saved`; a playback started later makes this one give up.
 *
 * Both kinds of file are fed through Media Source piece by piece (ts-feed.ts, mp4-feed.ts):
 * the MPEG-TS library's player leaves a recording that starts between key frames frozen at
 * its start in WebKitGTK and cannot seek in a transport stream beyond what it has buffered,
 * and the webview's own media player cannot read the local file protocol (nor, given another
 * address, an hour-long recording without first copying it whole).
 */
export async function playSaved(page: Page, name: string): Promise<void> {
  page.stopLive();
  stopSaved(page);
  const generation = page.savedGeneration;
  const current = () => generation === page.savedGeneration;
  const saved = page.el.saved;
  try {
    const path = await invoke("recording_path", { name });
    if (!current()) return;
    if (typeof path !== "string") throw new Error("unexpected recording path");
    const url = localFileUrl(path);
    showVideo(saved);
    page.savedName = name;
    let playing = false;
    const transportStream = /\.ts$/i.test(name);
    const feed = transportStream
      ? feedTransportStream(saved, url, await loadTsParts())
      : feedFragmentedMp4(saved, url, silentFrame);
    if (!current()) {
      feed.destroy();
      return;
    }
    // Held before anything else can throw, so that stopSaved always destroys it.
    page.savedPlayer = feed;
    // A file that can no longer be read (the drive unplugged, the file deleted) says so, for
    // either kind; a transport stream that cannot be decoded says that instead.
    let unreadable = false;
    feed.onFailure = (failure) => {
      unreadable = failure === "read";
      if (current() && unreadable) page.showStatus(RECORDING_SENTENCES.openFailed);
    };
    if (transportStream) {
      const undecodable = () => {
        if (current() && playing && !unreadable) page.showStatus(RECORDING_SENTENCES.decodeFailed);
      };
      saved.addEventListener("error", undecodable);
      page.savedPlayer = {
        destroy: () => {
          saved.removeEventListener("error", undecodable);
          feed.destroy();
        },
      };
    }
    if (!(await feed.ready)) {
      if (!current()) return;
      saved.src = url;
    }
    if (!current()) return;
    await saved.play();
    playing = true;
    if (!current()) return;
    saved.scrollIntoView({ block: "nearest" });
  } catch (error) {
    if (current()) throw error;
  }
}

export function askDelete(page: Page, name: string): void {
  page.pendingDelete = name;
  page.el.deleteLabel.textContent = `Delete “${name}” from this drive?`;
  page.el.confirmDelete.returnValue = "";
  page.el.confirmDelete.showModal();
}

/** The close of the delete dialog, however it closed. */
export async function confirmDeleteClosed(page: Page): Promise<void> {
  const name = page.pendingDelete;
  page.pendingDelete = undefined;
  if (name === undefined || page.el.confirmDelete.returnValue !== "delete") return;
  try {
    if (name === page.savedName) stopSaved(page);
    await invoke("delete_recording", { name });
    await refreshRecordings(page);
  } catch (error) {
    page.showStatus(show_error_text(error, RECORDING_SENTENCES.deleteFailed));
  }
}

export async function chooseFolder(page: Page): Promise<void> {
  try {
    await invoke("choose_recording_folder");
    await refreshRecordings(page);
  } catch (error) {
    page.showStatus(show_error_text(error, RECORDING_SENTENCES.chooseFailed));
  }
}

export async function checkForUpdate(page: Page): Promise<void> {
  try {
    const version = await invoke("check_desktop_update");
    if (version === null || version === "") return;
    if (typeof version !== "string") throw new Error("unexpected update answer");
    page.el.updateLabel.textContent = `Desktop Player ${version} is available.`;
    page.el.updates.hidden = false;
  } catch {
    page.el.updateFeedback.textContent = RECORDING_SENTENCES.updateCheckFailed;
  }
}

export async function installUpdate(page: Page): Promise<void> {
  if (page.busy) return;
  page.busy = true;
  page.updateControls();
  try {
    const status = readStatus(await invoke("recording_status"));
    if (status.active) page.showStatus(RECORDING_SENTENCES.stopBeforeUpdate);
    else await invoke("install_desktop_update");
  } catch {
    page.showStatus(RECORDING_SENTENCES.installFailed);
  } finally {
    page.busy = false;
    page.updateControls();
  }
}
