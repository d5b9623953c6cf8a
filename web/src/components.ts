// What the page controller needs of the live player, the channel chooser and the Sports Wall.
// main.ts hands the controller one implementation of each.
import type { LoadHls, LoadTs } from "./libraries";
import type { Channel, PlaybackSource } from "./panel";

export interface LivePlayerHooks {
  loadHls: LoadHls;
  loadTs: LoadTs;
  /** The channel cannot be played; the element has been emptied already. Called once. */
  failed(): void;
  /** The audio watchdog's sentence; at most once per attempt. */
  missing(sentence: string): void;
  /** The webview refused to start playback without a user gesture. */
  playBlocked?(): void;
}

/** Starts playing `source` in `video` at once and returns the stop operation (idempotent). */
export type StartLivePlayer = (video: HTMLVideoElement, source: PlaybackSource, hooks: LivePlayerHooks) => () => void;

/**
 * Fills `select` (inside its label, holding the placeholder option) with the channels, or
 * replaces it on screen by a search field and a list; returns the teardown operation.
 */
export type ChannelChooser = (select: HTMLSelectElement, channels: readonly Channel[]) => () => void;

export interface SportsWallOptions {
  channels: Channel[];
  catalog: readonly Channel[];
  limit: number;
  loadHls: LoadHls;
  loadTs: LoadTs;
  source(channel: Channel, signal: AbortSignal): PlaybackSource | Promise<PlaybackSource>;
  /** Called once, after the wall has closed. */
  onClose(): void;
}

export interface SportsWall {
  /** Closes the wall; does nothing when it is closed already. */
  close(): void;
  /** Tiles that exist now: the wall's live count in the connection budget. */
  readonly activeConnections: number;
}

/** Opens the wall as a modal dialog; answers nothing when there is no channel. */
export type OpenSportsWall = (options: SportsWallOptions) => SportsWall | undefined;

export interface PageComponents {
  startLivePlayer: StartLivePlayer;
  channelChooser: ChannelChooser;
  openSportsWall: OpenSportsWall;
}
