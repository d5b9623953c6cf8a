// The client of the service's IPTV panel (player_api.php) and the live stream addresses.
// Every answer is treated as untrusted: any shape may arrive, and nothing of it is ever shown
// except channel names and programme titles, which enter the page as plain text.
import {
  addUsableChannels,
  InlinePieceReader,
  keepSearchTexts,
  type PieceReader,
  readChannelList,
  WorkerPieceReader,
} from "./channel-list";
import ChannelListWorker from "./channel-list-worker?worker&inline";
import { DIGITS, field, textOf } from "./json-value";

export interface Credentials {
  username: string;
  password: string;
}

export interface AccountInfo {
  maximum: unknown;
  active: unknown;
}

export interface Channel {
  id: string;
  name: string;
}

export interface PanelSession {
  credentials: Credentials;
  external: number;
  channels: Channel[];
}

export type StreamFormat = "hls" | "ts";

export interface PlaybackSource {
  url: string;
  format: StreamFormat;
  alternate: { url: string; format: StreamFormat };
}

/** A panel failure; its message is for developers and never reaches the user. */
export class PanelError extends Error {
  override name = "PanelError";
}

/** The programme of a channel whose current programme is unknown. */
export const LIVE = "Live";

function usableCredential(text: string): boolean {
  return text !== "" && text !== "." && text !== "..";
}

/** Sends one request to the panel; throws at once for credentials that are never sent. */
function panelFetch(
  panelOrigin: string,
  credentials: Credentials,
  signal: AbortSignal,
  action?: string,
  extra: ReadonlyArray<readonly [string, string]> = [],
): Promise<Response> {
  if (!usableCredential(credentials.username) || !usableCredential(credentials.password)) {
    throw new PanelError("refused credentials");
  }
  const query = new URLSearchParams();
  query.append("username", credentials.username);
  query.append("password", credentials.password);
  if (action !== undefined) {
    query.append("action", action);
    for (const [key, value] of extra) query.append(key, value);
  }
  return fetch(`${panelOrigin}/player_api.php?${query.toString()}`, {
    method: "GET",
    credentials: "omit",
    cache: "no-store",
    redirect: "error",
    referrerPolicy: "no-referrer",
    signal,
  });
}

function checkStatus(response: Response): void {
  if (response.status < 200 || response.status > 299) throw new PanelError(`status ${response.status}`);
}

/** Sends one request and reads its body with `read`; any failure to read it but the request's end is the panel's "not JSON". */
function panelBody<T>(
  panelOrigin: string,
  credentials: Credentials,
  signal: AbortSignal,
  read: (response: Response) => Promise<T>,
  action?: string,
  extra: ReadonlyArray<readonly [string, string]> = [],
): Promise<T> {
  return (async () => {
    const response = await panelFetch(panelOrigin, credentials, signal, action, extra);
    checkStatus(response);
    try {
      return await read(response);
    } catch (error) {
      if (signal.aborted) throw error;
      throw new PanelError("body is not JSON");
    }
  })();
}

export function panelRequest(
  panelOrigin: string,
  credentials: Credentials,
  signal: AbortSignal,
  action?: string,
  extra: ReadonlyArray<readonly [string, string]> = [],
): Promise<unknown> {
  return panelBody(panelOrigin, credentials, signal, (response) => response.json() as Promise<unknown>, action, extra);
}

export async function getAccountInfo(panelOrigin: string, credentials: Credentials, signal: AbortSignal): Promise<AccountInfo> {
  const body = await panelRequest(panelOrigin, credentials, signal);
  const info = field(body, "user_info");
  if (!info) throw new PanelError("no user_info");
  const auth = field(info, "auth");
  if (auth !== undefined && textOf(auth) === "0") throw new PanelError("not authorised");
  return { maximum: field(info, "max_connections"), active: field(info, "active_cons") };
}

/** The panel's usable channel entries, in its order; ids are digit texts. */
export function usableChannels(list: unknown): Channel[] {
  if (!Array.isArray(list)) throw new PanelError("channel list is not an array");
  const channels: Channel[] = [];
  addUsableChannels(channels, list);
  return channels;
}

/** Workers that read the channel list's pieces; a few, as the machine has cores to spare. */
function pieceReader(): PieceReader {
  if (typeof Worker !== "function") return new InlinePieceReader();
  const count = Math.min(4, Math.max(1, (navigator.hardwareConcurrency || 2) - 1));
  const workers: Worker[] = [];
  try {
    while (workers.length < count) workers.push(new ChannelListWorker());
    return new WorkerPieceReader(workers);
  } catch {
    for (const worker of workers) worker.terminate();
    return new InlinePieceReader();
  }
}

/**
 * The channel list, read while it arrives: a list of a hundred thousand channels is mostly
 * parsed and sorted out, apart from the page's thread, by the time its last byte comes.
 */
export async function getLiveStreams(panelOrigin: string, credentials: Credentials, signal: AbortSignal): Promise<Channel[]> {
  // Made before the request, so that the workers start up while it is on its way.
  const reader = pieceReader();
  try {
    const list = await panelBody(panelOrigin, credentials, signal, (response) => readChannelList(response, reader, { signal }), "get_live_streams");
    if ("whole" in list) return usableChannels(list.whole);
    keepSearchTexts(list.channels, list.keys);
    return list.channels;
  } finally {
    reader.close();
  }
}

function timestamp(value: unknown): number {
  if (typeof value === "number") return value;
  if (typeof value === "string" && value.trim() !== "") return Number(value);
  return Number.NaN;
}

function decodeTitle(title: string): string {
  const fallback = () => title.trim() || LIVE;
  let bytes: Uint8Array;
  try {
    const binary = atob(title);
    bytes = Uint8Array.from(binary, (c) => c.charCodeAt(0));
  } catch {
    return fallback();
  }
  let text: string;
  try {
    text = new TextDecoder("utf-8", { fatal: true }).decode(bytes);
  } catch {
    return fallback();
  }
  return text.trim() || LIVE;
}

/** The title on air at `now` (seconds) from a get_short_epg answer, or "Live". */
export function programmeTitle(body: unknown, now: number): string {
  const listings = field(body, "epg_listings");
  if (listings === undefined || listings === null) return LIVE;
  if (!Array.isArray(listings)) throw new PanelError("epg_listings is not a list");
  for (const entry of listings) {
    if (entry === null || entry === undefined) throw new PanelError("empty listing");
    const start = timestamp(field(entry, "start_timestamp"));
    // Panels send timestamps as numbers or as text, so a text reading zero counts as zero.
    const stopValue = field(entry, "stop_timestamp");
    let stop = timestamp(stopValue);
    if (stopValue === undefined || stopValue === null || stopValue === "" || stop === 0) {
      stop = timestamp(field(entry, "end_timestamp"));
    }
    if (start <= now && stop > now) {
      const title = field(entry, "title");
      return typeof title === "string" ? decodeTitle(title) : LIVE;
    }
  }
  return LIVE;
}

export async function getCurrentProgramme(
  panelOrigin: string,
  credentials: Credentials,
  signal: AbortSignal,
  channelId: string,
  now: number,
): Promise<string> {
  if (!DIGITS.test(channelId)) throw new PanelError("channel id is not digits");
  const body = await panelRequest(panelOrigin, credentials, signal, "get_short_epg", [
    ["stream_id", channelId],
    ["limit", "3"],
  ]);
  return programmeTitle(body, now);
}

export function streamUrl(panelOrigin: string, credentials: Credentials, channelId: string, format: string): string {
  if (!DIGITS.test(channelId)) throw new PanelError("channel id is not digits");
  const user = encodeURIComponent(credentials.username);
  const pass = encodeURIComponent(credentials.password);
  return `${panelOrigin}/live/${user}/${pass}/${channelId}${format === "ts" ? ".ts" : ".m3u8"}`;
}

export function playbackSource(
  panelOrigin: string,
  session: PanelSession,
  channelId: string,
  format: StreamFormat = "hls",
): PlaybackSource {
  const other: StreamFormat = format === "ts" ? "hls" : "ts";
  return {
    url: streamUrl(panelOrigin, session.credentials, channelId, format),
    format,
    alternate: { url: streamUrl(panelOrigin, session.credentials, channelId, other), format: other },
  };
}
