// The player-presentation-controls element: fullscreen, picture-in-picture and AirPlay buttons
// for the video of its frame, each shown only where the platform offers it. It prefers the
// standard interfaces and falls back to WebKit's own video fullscreen and presentation modes.
import { makeButton } from "./dom";

export const PRESENTATION_TAG = "player-presentation-controls";

export const PRESENTATION_SENTENCES = {
  fullscreenFailed: "Fullscreen is unavailable.",
  pipFailed: "Picture-in-picture is unavailable.",
  airplayFailed: "AirPlay is unavailable.",
} as const;

/** WebKit's additions to the video element, where the webview offers them. */
export interface WebKitVideo extends HTMLVideoElement {
  webkitEnterFullscreen?: () => void;
  webkitExitFullscreen?: () => void;
  webkitDisplayingFullscreen?: boolean;
  webkitPresentationMode?: string;
  webkitSetPresentationMode?: (mode: string) => void;
  webkitSupportsPresentationMode?: (mode: string) => boolean;
  webkitShowPlaybackTargetPicker?: () => void;
}

/** The last AirPlay availability reported per video; it outlives the controls of the video. */
const airplayAvailable = new WeakMap<HTMLVideoElement, boolean>();

const REFRESH_EVENTS = [
  "webkitbeginfullscreen",
  "webkitendfullscreen",
  "enterpictureinpicture",
  "leavepictureinpicture",
  "webkitpresentationmodechanged",
  "loadedmetadata",
  "emptied",
];

function controlButton(marker: string, text: string): HTMLButtonElement {
  const button = makeButton(text);
  button.setAttribute(marker, "");
  button.hidden = true;
  return button;
}

export class PlayerPresentationControls extends HTMLElement {
  /** Stops every listener of the current connection. */
  disconnect: (() => void) | undefined;

  connectedCallback(): void {
    this.disconnect?.();
    this.disconnect = undefined;
    const frame = (this.closest(".zlt-player-frame, .leased-video") as HTMLElement | null) ?? this.parentElement;
    const video = frame?.querySelector("video") as WebKitVideo | null | undefined;
    if (!frame || !video) {
      // Moved to a frame without a video: the buttons of an earlier frame would act on a video
      // that is no longer beside them.
      this.replaceChildren();
      this.removeAttribute("role");
      this.removeAttribute("aria-label");
      return;
    }

    const listening = new AbortController();
    const { signal } = listening;
    this.disconnect = () => listening.abort();
    this.setAttribute("role", "group");
    this.setAttribute("aria-label", "Video display");
    const fullscreen = controlButton("data-fullscreen", "Fullscreen");
    const pip = controlButton("data-pip", "Picture-in-picture");
    const airplay = controlButton("data-airplay", "AirPlay");
    const status = document.createElement("span");
    status.setAttribute("role", "status");
    this.replaceChildren(fullscreen, pip, airplay, status);

    const airplayOffered = typeof video.webkitShowPlaybackTargetPicker === "function" && "WebKitPlaybackTargetAvailabilityEvent" in window;
    const frameFullscreen = () => typeof frame.requestFullscreen === "function" && document.fullscreenEnabled !== false;
    const webkitFullscreen = () => video.webkitDisplayingFullscreen === true || video.webkitPresentationMode === "fullscreen";
    const inFullscreen = () =>
      document.fullscreenElement === frame || document.fullscreenElement === video || webkitFullscreen();
    const standardPip = () => document.pictureInPictureEnabled === true && typeof video.requestPictureInPicture === "function";
    const webkitPip = () =>
      typeof video.webkitSetPresentationMode === "function" && video.webkitSupportsPresentationMode?.("picture-in-picture") === true;
    const inPip = () => document.pictureInPictureElement === video || video.webkitPresentationMode === "picture-in-picture";

    const refresh = () => {
      const full = inFullscreen();
      fullscreen.hidden = !(frameFullscreen() || typeof video.webkitEnterFullscreen === "function");
      fullscreen.textContent = full ? "Exit fullscreen" : "Fullscreen";
      fullscreen.setAttribute("aria-pressed", String(full));
      const picture = inPip();
      pip.hidden = !picture && (video.disablePictureInPicture === true || !(standardPip() || webkitPip()));
      pip.disabled = !picture && video.readyState === 0;
      pip.setAttribute("aria-pressed", String(picture));
      pip.textContent = picture ? "Exit picture-in-picture" : "Picture-in-picture";
      airplay.hidden = !(airplayOffered && airplayAvailable.get(video) === true);
    };

    const enterFullscreen = async () => {
      if (document.fullscreenElement) {
        await document.exitFullscreen();
        return;
      }
      if (webkitFullscreen()) {
        video.webkitExitFullscreen!();
        return;
      }
      if (frameFullscreen()) {
        try {
          await frame.requestFullscreen();
          return;
        } catch (error) {
          if (typeof video.webkitEnterFullscreen !== "function") throw error;
        }
      }
      video.webkitEnterFullscreen!();
    };

    const togglePip = async () => {
      if (document.pictureInPictureElement === video) await document.exitPictureInPicture();
      else if (video.webkitPresentationMode === "picture-in-picture") video.webkitSetPresentationMode!("inline");
      else if (standardPip()) await video.requestPictureInPicture();
      else video.webkitSetPresentationMode!("picture-in-picture");
    };

    const onClick = (button: HTMLButtonElement, action: () => unknown, failure: string) => {
      button.addEventListener(
        "click",
        async () => {
          status.textContent = "";
          try {
            await action();
          } catch {
            status.textContent = failure;
          }
          refresh();
        },
        { signal },
      );
    };
    onClick(fullscreen, enterFullscreen, PRESENTATION_SENTENCES.fullscreenFailed);
    onClick(pip, togglePip, PRESENTATION_SENTENCES.pipFailed);
    onClick(airplay, () => video.webkitShowPlaybackTargetPicker!(), PRESENTATION_SENTENCES.airplayFailed);

    document.addEventListener("fullscreenchange", refresh, { signal });
    for (const type of REFRESH_EVENTS) video.addEventListener(type, refresh, { signal });
    if (airplayOffered) {
      video.addEventListener(
        "webkitplaybacktargetavailabilitychanged",
        (event) => {
          airplayAvailable.set(video, (event as Event & { availability?: unknown }).availability === "available");
          refresh();
        },
        { signal },
      );
    }
    refresh();
  }

  disconnectedCallback(): void {
    this.disconnect?.();
    this.disconnect = undefined;
  }
}

/** Defines the player-presentation-controls element unless it is defined already. */
export function definePresentationControls(): void {
  if (!customElements.get(PRESENTATION_TAG)) customElements.define(PRESENTATION_TAG, PlayerPresentationControls);
}
