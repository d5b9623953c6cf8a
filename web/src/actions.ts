// The actions of the live TV section: Watch, Record and Sports Wall, and the two stop buttons.
import { withTimeLimit } from "./abort";
import { invoke } from "./bridge";
import { connectionBudget } from "./budget";
import type { Page } from "./controller";
import { showVideo } from "./dom";
import { loadHls, loadTs } from "./libraries";
import { type Channel, getAccountInfo, getCurrentProgramme, LIVE, playbackSource, type StreamFormat } from "./panel";
import { readStatus, refreshRecordings, show_error_text, stopSaved } from "./recordings";

export const ACTION_SENTENCES = {
  chooseChannel: "Choose a live channel first.",
  connectionsInUse: "Your subscription’s connections are in use. Stop a stream before continuing.",
  chooseFolder: "Choose a recording folder first.",
  alreadyRecording: "A recording is already in progress.",
  failed: "Could not start this action. Check the panel connection and recording folder.",
  unplayable: "This channel could not be played.",
  pressPlay: "Press Play to start this channel.",
} as const;

export type ActionKind = "watch" | "record" | "wall";

const ACCOUNT_LIMIT_MS = 8_000;
const PROGRAMME_LIMIT_MS = 2_500;
const WALL_SIZE = 4;

/** The connected service's panel origin; throws while there is none. */
export function panelOf(page: Page): string {
  const panel = page.currentService?.panel;
  if (panel === undefined) throw new Error("no panel");
  return panel;
}

/** The chosen channel first, then the others in list order, at most four. */
export function wallChannels(channels: readonly Channel[], chosen: Channel | undefined): Channel[] {
  const wall = chosen ? [chosen] : [];
  for (const channel of channels) {
    if (wall.length >= WALL_SIZE) break;
    if (!chosen || channel.id !== chosen.id) wall.push(channel);
  }
  return wall;
}

export async function runAction(page: Page, kind: ActionKind): Promise<void> {
  const session = page.currentSession;
  if (page.busy || !session) return;
  const selected = page.channelSelect?.value;
  const channel = selected ? session.channels.find((c) => c.id === selected) : undefined;
  if (!channel && kind !== "wall") {
    page.showStatus(ACTION_SENTENCES.chooseChannel);
    return;
  }
  const stillSignedIn = () => page.currentSession === session;
  page.busy = true;
  page.updateControls();
  try {
    const panel = panelOf(page);
    // Both reads settle before anything is decided, so that a quick failure of one never ends
    // the action (and clears `busy`) while the other is still under way.
    const [accountRead, statusRead] = await Promise.allSettled([
      withTimeLimit(ACCOUNT_LIMIT_MS, (signal) => getAccountInfo(panel, session.credentials, signal)),
      invoke("recording_status"),
    ]);
    if (accountRead.status === "rejected") throw accountRead.reason;
    if (statusRead.status === "rejected") throw statusRead.reason;
    const account = accountRead.value;
    const rawStatus = statusRead.value;
    if (!stillSignedIn()) return;
    const status = readStatus(rawStatus);
    const live = page.openWall ? page.openWall.activeConnections : page.liveCount;
    const budget = connectionBudget(account, live, status.active, session.external);
    session.external = budget.external;
    if ((kind === "record" ? budget.free : budget.replaceLive) < 1) {
      page.showStatus(ACTION_SENTENCES.connectionsInUse);
      return;
    }

    if (kind === "record" && channel) {
      if (!status.folder) {
        page.showStatus(ACTION_SENTENCES.chooseFolder);
        return;
      }
      if (status.active) {
        page.showStatus(ACTION_SENTENCES.alreadyRecording);
        return;
      }
      const format: StreamFormat = page.el.format.value === "ts" ? "ts" : "hls";
      const program = await withTimeLimit(PROGRAMME_LIMIT_MS, (signal) =>
        getCurrentProgramme(panel, session.credentials, signal, channel.id, Date.now() / 1000),
      ).catch(() => LIVE);
      if (!stillSignedIn()) return;
      const duration = page.el.duration.value;
      await invoke("start_recording", {
        url: playbackSource(panelOf(page), session, channel.id, format).url,
        format,
        channel: channel.name,
        program,
        durationMinutes: duration === "" ? null : Number(duration),
        remux: page.el.remux.checked,
        activeConnections: budget.used,
        maxConnections: budget.limit,
      });
      // A sign-out or service change while the start was under way must not leave it running.
      if (!stillSignedIn()) await page.stopRecording();
      await refreshRecordings(page);
    } else if (kind === "watch" && channel) {
      page.stopLive();
      stopSaved(page);
      const source = playbackSource(panel, session, channel.id, "hls");
      showVideo(page.el.live);
      page.liveCount = 1;
      page.liveStop = page.components.startLivePlayer(page.el.live, source, {
        loadHls,
        loadTs,
        failed: () => {
          page.liveCount = 0;
          page.showStatus(ACTION_SENTENCES.unplayable);
        },
        missing: (sentence) => page.showStatus(sentence),
        playBlocked: () => page.showStatus(ACTION_SENTENCES.pressPlay),
      });
    } else if (kind === "wall") {
      page.stopLive();
      stopSaved(page);
      page.openWall = page.components.openSportsWall({
        channels: wallChannels(session.channels, channel),
        catalog: session.channels,
        limit: budget.replaceLive,
        loadHls,
        loadTs,
        source: (c) => playbackSource(panelOf(page), session, c.id, "hls"),
        onClose: () => {
          page.openWall = undefined;
          page.liveCount = 0;
        },
      });
    }
    if (stillSignedIn()) page.showStatus("");
  } catch (error) {
    if (stillSignedIn()) page.showStatus(show_error_text(error, ACTION_SENTENCES.failed));
  } finally {
    page.busy = false;
    page.updateControls();
  }
}

export async function stopAndSave(page: Page): Promise<void> {
  await page.stopRecording();
  await refreshRecordings(page);
}
