// Every element of the page that the script addresses, looked up once at start-up, and the
// plain buttons that the script adds to it.

function byId<T extends HTMLElement>(id: string, type: { new (): T; prototype: T }): T {
  const element = document.getElementById(id);
  if (!(element instanceof type)) throw new Error(`page element #${id} is missing`);
  return element;
}

export function pageElements() {
  return {
    brandLogo: byId("brand-logo", HTMLImageElement),
    brandName: byId("brand-name", HTMLHeadingElement),
    settings: byId("settings", HTMLButtonElement),
    updates: byId("updates", HTMLElement),
    updateLabel: byId("update-label", HTMLElement),
    install: byId("install", HTMLButtonElement),
    updateFeedback: byId("update-feedback", HTMLParagraphElement),
    status: byId("status", HTMLParagraphElement),
    nativeEntry: byId("native-entry", HTMLButtonElement),
    setup: byId("setup", HTMLFormElement),
    tenant: byId("tenant", HTMLInputElement),
    login: byId("login", HTMLFormElement),
    user: byId("user", HTMLInputElement),
    pass: byId("pass", HTMLInputElement),
    watch: byId("watch", HTMLElement),
    logout: byId("logout", HTMLButtonElement),
    picker: byId("picker", HTMLElement),
    play: byId("play", HTMLButtonElement),
    stopLive: byId("stop-live", HTMLButtonElement),
    wall: byId("wall", HTMLButtonElement),
    live: byId("live", HTMLVideoElement),
    duration: byId("duration", HTMLSelectElement),
    format: byId("format", HTMLSelectElement),
    remux: byId("remux", HTMLInputElement),
    record: byId("record", HTMLButtonElement),
    stop: byId("stop", HTMLButtonElement),
    choose: byId("choose", HTMLButtonElement),
    folder: byId("folder", HTMLParagraphElement),
    recStatus: byId("rec-status", HTMLParagraphElement),
    volumes: byId("volumes", HTMLUListElement),
    library: byId("library", HTMLUListElement),
    saved: byId("saved", HTMLVideoElement),
    confirmDelete: byId("confirm-delete", HTMLDialogElement),
    deleteLabel: byId("delete-label", HTMLParagraphElement),
  };
}

export type PageElements = ReturnType<typeof pageElements>;

/** A button that submits nothing, with its text and, when given, its click handler. */
export function makeButton(text: string, onClick?: () => void): HTMLButtonElement {
  const button = document.createElement("button");
  button.type = "button";
  button.textContent = text;
  if (onClick) button.addEventListener("click", onClick);
  return button;
}

/**
 * Shows a video with the engine's own controls. The page's videos are written without the
 * `controls` attribute and get it here, when first shown: WebKit builds a video's controls (a
 * script world of their own and its images, about 8 MiB) as soon as the attribute is present,
 * even on a hidden video that may never play.
 */
export function showVideo(video: HTMLVideoElement): void {
  video.controls = true;
  video.hidden = false;
}

/**
 * Lets a video go of its media. Without a pause first: the load pauses it too. Without
 * accelerated compositing, WebKitGTK's video sink waits in its own thread for the page's thread
 * to paint each frame, and a pause, which makes the page's thread wait for that sink, now and
 * then waited for ever. The load tears the player down, which releases the sink first.
 */
export function emptyVideo(video: HTMLVideoElement): void {
  video.removeAttribute("src");
  video.load();
}
