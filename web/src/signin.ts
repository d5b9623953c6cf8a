// Signing in to the panel (channel list and account read side by side) and signing out.
import { allWithTimeLimit } from "./abort";
import { panelOf } from "./actions";
import { connectionBudget } from "./budget";
import { makeOption } from "./chooser";
import type { Page } from "./controller";
import { type Credentials, getAccountInfo, getLiveStreams } from "./panel";

export const SIGN_IN_SENTENCES = {
  loading: "Loading channels…",
  failed: "Could not load channels. Check your credentials and the panel’s desktop access settings.",
  noChannels: "This account has no live channels.",
} as const;

const SIGN_IN_LIMIT_MS = 15_000;

export async function signIn(page: Page): Promise<void> {
  if (page.signInAbort && !page.signInAbort.signal.aborted) return;
  const controller = new AbortController();
  page.signInAbort = controller;
  const service = page.currentService;
  const credentials: Credentials = { username: page.el.user.value, password: page.el.pass.value };
  page.el.pass.value = "";
  page.showStatus(SIGN_IN_SENTENCES.loading);
  try {
    const panel = panelOf(page);
    const [channels, account] = await allWithTimeLimit(
      SIGN_IN_LIMIT_MS,
      (signal) => [getLiveStreams(panel, credentials, signal), getAccountInfo(panel, credentials, signal)],
      controller.signal,
    );
    if (controller.signal.aborted || !page.serviceActive || page.currentService !== service) return;
    page.currentSession = {
      credentials,
      external: connectionBudget(account, 0, false).external,
      channels,
    };
    const el = page.el;
    el.login.hidden = true;
    el.watch.hidden = false;
    const label = document.createElement("label");
    const select = document.createElement("select");
    select.add(makeOption("Choose a channel", ""));
    label.append("Live channel", select);
    el.picker.replaceChildren(label);
    page.channelSelect = select;
    page.chooserTeardown = page.components.channelChooser(select, channels);
    page.showStatus(channels.length === 0 ? SIGN_IN_SENTENCES.noChannels : "");
    page.updateControls();
  } catch {
    if (!controller.signal.aborted) page.showStatus(SIGN_IN_SENTENCES.failed);
  } finally {
    if (page.signInAbort === controller) page.signInAbort = undefined;
  }
}

export async function signOut(page: Page): Promise<void> {
  page.endSession();
  await page.stopRecording();
  if (page.serviceActive) page.el.login.hidden = false;
  page.showStatus("");
}
