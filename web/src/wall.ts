// The Sports Wall: up to four live channels at once in a modal dialog, one, two or four tiles
// as the subscription's free connections allow. Only the selected tile has sound and only it
// goes fullscreen. Each tile plays through its own live player.
import { channelChooser, makeOption } from "./chooser";
import { connectionLimit } from "./budget";
import type { OpenSportsWall, SportsWall, SportsWallOptions } from "./components";
import { makeButton } from "./dom";
import { startLivePlayer } from "./live-player";
import type { Channel } from "./panel";
import type { WebKitVideo } from "./presentation";

export const WALL_SENTENCES = {
  singlePlan: "1-stream plan: tap any game to switch instantly",
  fullscreenFailed: "Fullscreen is unavailable.",
  unavailable: "Channel unavailable. Select to retry.",
  selectToPlay: "Select to play",
} as const;

export type WallLayout = 1 | 2 | 4;

const LAYOUTS: ReadonlyArray<{ size: WallLayout; label: string }> = [
  { size: 1, label: "Single" },
  { size: 2, label: "2-Up Split Screen" },
  { size: 4, label: "4-Up Quad View" },
];
const WALL_SIZE = 4;

/**
 * The largest layout that the capacity (connections free for live views) allows; the capacity
 * reads as a connection limit does, and only a number or a text counts.
 */
export function planSize(capacity: unknown): WallLayout {
  if (typeof capacity !== "number" && typeof capacity !== "string") return 1;
  const value = connectionLimit(capacity);
  return value >= 4 ? 4 : value >= 2 ? 2 : 1;
}

/** The tile index an arrow key leads to in the two-column grid of `count` tiles. */
export function gridStep(index: number, key: string, count: number): number {
  if (key === "ArrowRight" && index % 2 === 0 && index + 1 < count) return index + 1;
  if (key === "ArrowLeft" && index % 2 === 1) return index - 1;
  if (key === "ArrowUp" && index >= 2) return index - 2;
  if (key === "ArrowDown" && index + 2 < count) return index + 2;
  return index;
}

interface WallTile {
  node: HTMLButtonElement;
  video: HTMLVideoElement;
  badge: HTMLElement;
  message: HTMLElement;
  stop: () => void;
}

/** The place of a channel in a list, by id. */
function slotOf(list: readonly Channel[], channel: Channel): number {
  return list.findIndex((entry) => entry.id === channel.id);
}

/** The channels of the wall: one per id where it first occurs (the last record wins), four at most. */
export function distinctChannels(channels: readonly Channel[]): Channel[] {
  const byId = new Map<string, Channel>();
  for (const channel of channels) byId.set(channel.id, channel);
  return [...byId.values()].slice(0, WALL_SIZE);
}

/** Starts a tile's playback once its source is known; answers the tile's stop operation. */
function startTile(video: HTMLVideoElement, channel: Channel, options: SportsWallOptions, message: HTMLElement): () => void {
  const controller = new AbortController();
  const { signal } = controller;
  let stopPlayer: (() => void) | undefined;
  const failed = () => {
    if (signal.aborted) return;
    video.dataset.failed = "true";
    message.textContent = WALL_SENTENCES.unavailable;
  };
  void (async () => {
    try {
      const source = await options.source(channel, signal);
      if (signal.aborted) return;
      stopPlayer = startLivePlayer(video, source, {
        loadHls: options.loadHls,
        loadTs: options.loadTs,
        failed,
        missing: (sentence) => (message.textContent = sentence),
        playBlocked: () => (message.textContent = WALL_SENTENCES.selectToPlay),
      });
    } catch {
      failed();
    }
  })();
  return () => {
    controller.abort();
    video.muted = true;
    stopPlayer?.();
  };
}

class Wall implements SportsWall {
  private readonly wall: Channel[];
  private readonly plan: WallLayout;
  private layout: WallLayout = 1;
  private selected: Channel;
  private shown: Channel[];
  private readonly tiles = new Map<string, WallTile>();
  private open = true;
  private chooserTeardown: (() => void) | undefined;
  private readonly listening = new AbortController();

  private readonly dialog = document.createElement("dialog");
  private readonly planLine = document.createElement("p");
  private readonly grid = document.createElement("div");
  private readonly bottom = document.createElement("div");
  private readonly layoutButtons = new Map<WallLayout, HTMLButtonElement>();

  constructor(
    channels: Channel[],
    private readonly options: SportsWallOptions,
  ) {
    this.wall = channels;
    this.plan = planSize(options.limit);
    this.selected = channels[0]!;
    this.shown = [this.selected];
    this.build();
    const { signal } = this.listening;
    document.body.append(this.dialog);
    this.dialog.showModal();
    window.addEventListener("pagehide", () => this.close(), { signal });
    this.render();
  }

  get activeConnections(): number {
    return this.tiles.size;
  }

  private build(): void {
    const { dialog, planLine, grid, bottom } = this;
    const { signal } = this.listening;
    dialog.className = "sports-wall-player";
    dialog.setAttribute("aria-label", "Sports Wall");
    const heading = document.createElement("h2");
    heading.textContent = "Sports Wall";

    const top = document.createElement("div");
    top.className = "wall-controls";
    for (const { size, label } of LAYOUTS) {
      const layoutButton = makeButton(label, () => this.chooseLayout(size));
      layoutButton.disabled = size > this.plan;
      this.layoutButtons.set(size, layoutButton);
      top.append(layoutButton);
    }
    const fullscreen = makeButton("Fullscreen", () => void this.toggleFullscreen());
    const close = makeButton("Close Sports Wall", () => this.close());
    top.append(fullscreen, close);
    top.addEventListener("keydown", (event) => this.rowKey(event, top, "ArrowDown"), { signal });

    planLine.setAttribute("role", "status");
    if (this.plan === 1) planLine.textContent = WALL_SENTENCES.singlePlan;
    else planLine.hidden = true;

    grid.className = "wall-games";
    bottom.className = "wall-controls";
    bottom.addEventListener("keydown", (event) => this.rowKey(event, bottom, "ArrowUp"), { signal });
    dialog.append(heading, top, planLine, grid, bottom);

    if (this.options.catalog.length > 0) {
      const label = document.createElement("label");
      const select = document.createElement("select");
      select.add(makeOption("Choose a channel", ""));
      label.append("Replace selected game", select);
      dialog.append(label);
      select.addEventListener("change", () => this.replace(select), { signal });
      this.chooserTeardown = channelChooser(select, this.options.catalog);
    }

    dialog.addEventListener(
      "cancel",
      (event) => {
        event.preventDefault();
        this.close();
      },
      { signal },
    );
    dialog.addEventListener(
      "keydown",
      (event) => {
        // Keys pressed inside the wall never reach the page behind it.
        event.stopPropagation();
        if (event.key === "Escape") {
          event.preventDefault();
          this.close();
        }
      },
      { signal },
    );
  }

  private render(): void {
    for (const [id, tile] of this.tiles) {
      if (!this.shown.some((channel) => channel.id === id)) {
        this.dropTile(id);
      } else if (id !== this.selected.id) {
        tile.video.muted = true;
      }
    }
    this.grid.dataset.size = String(this.layout);
    this.shown.forEach((channel, slot) => {
      let tile = this.tiles.get(channel.id);
      if (!tile) {
        tile = this.makeTile(channel);
        this.tiles.set(channel.id, tile);
      }
      if (tile.node.parentNode !== this.grid) this.grid.append(tile.node);
      tile.node.style.order = String(slot);
      const selected = channel.id === this.selected.id;
      tile.video.muted = !selected;
      tile.node.setAttribute("aria-pressed", String(selected));
      tile.badge.hidden = !selected;
    });
    for (const [size, layoutButton] of this.layoutButtons) {
      layoutButton.setAttribute("aria-pressed", String(size === this.layout));
    }
    const offered = this.wall
      .filter((channel) => slotOf(this.shown, channel) < 0)
      .map((channel) => makeButton(channel.name, () => this.select(channel)));
    this.bottom.replaceChildren(...offered);
  }

  private dropTile(id: string): void {
    const tile = this.tiles.get(id);
    if (!tile) return;
    this.tiles.delete(id);
    tile.stop();
    tile.node.remove();
  }

  private makeTile(channel: Channel): WallTile {
    const node = makeButton("", () => this.select(channel));
    node.className = "wall-game";
    const video = document.createElement("video");
    video.playsInline = true;
    video.muted = true;
    video.crossOrigin = "anonymous";
    const name = document.createElement("span");
    name.textContent = channel.name;
    const badge = document.createElement("small");
    badge.textContent = "🔊 Audio";
    const message = document.createElement("span");
    message.setAttribute("role", "status");
    node.append(video, name, badge, message);
    node.addEventListener("dblclick", () => void this.toggleFullscreen());
    node.addEventListener("keydown", (event) => this.tileKey(event, channel));
    const stop = startTile(video, channel, this.options, message);
    return { node, video, badge, message, stop };
  }

  private chooseLayout(size: WallLayout): void {
    if (!this.open || size > this.plan) return;
    this.layout = size;
    this.shown = this.wall.slice(0, size);
    if (slotOf(this.shown, this.selected) < 0) this.shown[this.shown.length - 1] = this.selected;
    this.render();
  }

  private select(channel: Channel): void {
    if (!this.open) return;
    const existing = this.tiles.get(channel.id);
    if (existing?.video.hasAttribute("data-failed")) this.dropTile(channel.id); // the retry
    if (slotOf(this.shown, channel) < 0) this.shown[slotOf(this.shown, this.selected)] = channel;
    this.selected = channel;
    this.render();
    const tile = this.tiles.get(channel.id);
    if (!tile) return;
    tile.node.focus();
    const video = tile.video;
    if (video.paused && !video.error && video.readyState > 0) {
      video.play().then(
        () => (tile.message.textContent = ""),
        () => {},
      );
    }
  }

  private replace(select: HTMLSelectElement): void {
    const chosen = this.options.catalog.find((channel) => channel.id === select.value);
    select.value = "";
    if (!chosen || !this.open) return;
    const onWall = this.wall.find((channel) => channel.id === chosen.id);
    if (onWall) {
      this.select(onWall);
      return;
    }
    this.wall[slotOf(this.wall, this.selected)] = chosen;
    this.shown[slotOf(this.shown, this.selected)] = chosen;
    this.select(chosen);
  }

  private async toggleFullscreen(): Promise<void> {
    try {
      if (document.fullscreenElement) {
        await document.exitFullscreen();
        return;
      }
      const tile = this.tiles.get(this.selected.id);
      if (!tile) return;
      if (typeof tile.node.requestFullscreen === "function") await tile.node.requestFullscreen();
      else (tile.video as WebKitVideo).webkitEnterFullscreen!();
    } catch {
      this.planLine.textContent = WALL_SENTENCES.fullscreenFailed;
      this.planLine.hidden = false;
    }
  }

  private tileKey(event: KeyboardEvent, channel: Channel): void {
    if (event.key.startsWith("Arrow")) {
      event.preventDefault();
      const slot = slotOf(this.shown, channel);
      const next = gridStep(slot, event.key, this.shown.length);
      if (next !== slot) {
        this.tiles.get(this.shown[next]!.id)?.node.focus();
      } else if (event.key === "ArrowUp") {
        this.layoutButtons.get(this.layout)?.focus();
      } else if (event.key === "ArrowDown" || (event.key === "ArrowRight" && this.layout === 1)) {
        this.bottom.querySelector("button")?.focus();
      }
    } else if (event.key === "f" || event.key === "F" || event.key === "Fullscreen") {
      event.preventDefault();
      this.select(channel);
      void this.toggleFullscreen();
    }
  }

  /** Arrow keys along a row of buttons; `toTiles` leads from the row to the selected tile. */
  private rowKey(event: KeyboardEvent, row: HTMLElement, toTiles: string): void {
    if (!event.key.startsWith("Arrow")) return;
    const usable = [...row.querySelectorAll("button")].filter((b) => !b.disabled && !b.hidden);
    const index = usable.indexOf(event.target as HTMLButtonElement);
    if (index < 0) return;
    event.preventDefault();
    if (event.key === "ArrowLeft") usable[Math.max(0, index - 1)]!.focus();
    else if (event.key === "ArrowRight") usable[Math.min(usable.length - 1, index + 1)]!.focus();
    else if (event.key === toTiles) this.tiles.get(this.selected.id)?.node.focus();
  }

  close(): void {
    if (!this.open) return;
    this.open = false;
    for (const id of [...this.tiles.keys()]) this.dropTile(id);
    const teardown = this.chooserTeardown;
    this.chooserTeardown = undefined;
    teardown?.();
    if (this.dialog.open) this.dialog.close();
    this.dialog.remove();
    this.listening.abort();
    this.options.onClose();
  }
}

export const openSportsWall: OpenSportsWall = (options) => {
  const channels = distinctChannels(options.channels);
  if (channels.length === 0) return undefined;
  return new Wall(channels, options);
};
