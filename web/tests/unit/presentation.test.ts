import { afterEach, beforeAll, describe, expect, it, vi } from "vitest";
import { definePresentationControls, PRESENTATION_TAG } from "../../src/presentation";
import { settle } from "./fake-media";

type Stubs = Record<string, unknown>;

/** Sets properties on an object for one test; `restore` puts the old ones back. */
const restores: Array<() => void> = [];
function stub(target: object, values: Stubs): void {
  for (const [key, value] of Object.entries(values)) {
    const previous = Object.getOwnPropertyDescriptor(target, key);
    Object.defineProperty(target, key, { configurable: true, writable: true, value });
    restores.push(() => {
      if (previous) Object.defineProperty(target, key, previous);
      else delete (target as Record<string, unknown>)[key];
    });
  }
}

/** A frame of class leased-video with a video (given its platform methods) and the controls after it. */
function mount(video: Stubs = {}, frameStubs: Stubs = {}, options: { withVideo?: boolean } = {}) {
  const frame = document.createElement("div");
  frame.className = "leased-video";
  const element = document.createElement("video");
  stub(element, video);
  if (options.withVideo !== false) frame.append(element);
  stub(frame, frameStubs);
  const controls = document.createElement(PRESENTATION_TAG);
  frame.append(controls);
  document.body.append(frame);
  const part = (marker: string) => controls.querySelector<HTMLButtonElement>(`[${marker}]`)!;
  return {
    frame,
    video: element,
    controls,
    fullscreen: () => part("data-fullscreen"),
    pip: () => part("data-pip"),
    airplay: () => part("data-airplay"),
    status: () => controls.querySelector("[role=status]")!.textContent,
  };
}

async function press(button: HTMLButtonElement): Promise<void> {
  button.click();
  await settle();
}

beforeAll(() => {
  definePresentationControls();
});

afterEach(() => {
  document.body.replaceChildren();
  for (const restore of restores.splice(0).reverse()) restore();
});

describe("definition and contents", () => {
  it("is defined once; a second definition is skipped", () => {
    const defined = customElements.get(PRESENTATION_TAG);
    expect(defined).toBeDefined();
    expect(() => definePresentationControls()).not.toThrow();
    expect(customElements.get(PRESENTATION_TAG)).toBe(defined);
  });

  it("builds the three buttons and the status span for the video of its frame", () => {
    const m = mount({ webkitEnterFullscreen: vi.fn() });
    expect(m.controls.getAttribute("role")).toBe("group");
    expect(m.controls.getAttribute("aria-label")).toBe("Video display");
    const parts = [...m.controls.children].map((child) => [child.tagName, child.textContent, (child as HTMLElement).hidden]);
    expect(parts).toEqual([
      ["BUTTON", "Fullscreen", false],
      ["BUTTON", "Picture-in-picture", true],
      ["BUTTON", "AirPlay", true],
      ["SPAN", "", false],
    ]);
    expect(m.fullscreen().type).toBe("button");
  });

  it("stays empty and has no role when its frame holds no video", () => {
    const m = mount({}, {}, { withVideo: false });
    expect(m.controls.childElementCount).toBe(0);
    expect(m.controls.hasAttribute("role")).toBe(false);
  });

  it("is empty again, without role or label, once moved to a frame without a video", () => {
    const enter = vi.fn();
    const m = mount({ webkitEnterFullscreen: enter });
    const fullscreen = m.fullscreen();
    const bare = document.createElement("div");
    bare.className = "leased-video";
    document.body.append(bare);
    bare.append(m.controls);
    expect(m.controls.childNodes.length).toBe(0);
    expect(["role", "aria-label"].map((name) => m.controls.hasAttribute(name))).toEqual([false, false]);
    // The old button, if a reference survived, no longer reaches the old video.
    fullscreen.click();
    expect(enter).not.toHaveBeenCalled();
  });
});

describe("fullscreen", () => {
  it("with only WebKit's video fullscreen is shown and puts the video alone into fullscreen", async () => {
    const enter = vi.fn();
    const m = mount({ webkitEnterFullscreen: enter });
    expect(m.fullscreen().hidden).toBe(false);
    await press(m.fullscreen());
    expect(enter).toHaveBeenCalledTimes(1);
    expect(m.status()).toBe("");
  });

  it("falls back to WebKit's fullscreen without a failure text when the frame's request is refused", async () => {
    const enter = vi.fn();
    const request = vi.fn(() => Promise.reject(new TypeError("refused")));
    const m = mount({ webkitEnterFullscreen: enter }, { requestFullscreen: request });
    await press(m.fullscreen());
    expect(request).toHaveBeenCalledTimes(1);
    expect(enter).toHaveBeenCalledTimes(1);
    expect(m.status()).toBe("");
  });

  it("shows its failure text when the frame's request is refused and there is no fallback; the next click empties it", async () => {
    let refuse = true;
    const m = mount({}, { requestFullscreen: vi.fn(() => (refuse ? Promise.reject(new TypeError("refused")) : Promise.resolve())) });
    await press(m.fullscreen());
    expect(m.status()).toBe("Fullscreen is unavailable.");
    refuse = false;
    await press(m.fullscreen());
    expect(m.status()).toBe("");
  });

  it("asks for fullscreen on the frame, video and controls together", async () => {
    const request = vi.fn(async () => {});
    const m = mount({ webkitEnterFullscreen: vi.fn() }, { requestFullscreen: request });
    await press(m.fullscreen());
    expect(request.mock.contexts).toEqual([m.frame]);
  });

  it("is hidden when the document refuses fullscreen and the video has no WebKit fullscreen", () => {
    stub(document, { fullscreenEnabled: false });
    const m = mount({}, { requestFullscreen: vi.fn() });
    expect(m.fullscreen().hidden).toBe(true);
  });

  it("reads Fullscreen while another element is fullscreen, and a click leaves that fullscreen", async () => {
    const other = document.createElement("div");
    const exit = vi.fn(async () => {});
    stub(document, { fullscreenElement: other, exitFullscreen: exit });
    const m = mount({ webkitEnterFullscreen: vi.fn() });
    expect(m.fullscreen().textContent).toBe("Fullscreen");
    expect(m.fullscreen().getAttribute("aria-pressed")).toBe("false");
    await press(m.fullscreen());
    expect(exit).toHaveBeenCalledTimes(1);
  });

  it("reads Exit fullscreen while its frame is fullscreen or the video is in WebKit's fullscreen", async () => {
    const exitWebKit = vi.fn();
    const m = mount({ webkitEnterFullscreen: vi.fn(), webkitExitFullscreen: exitWebKit, webkitDisplayingFullscreen: false });
    stub(document, { fullscreenElement: m.frame });
    document.dispatchEvent(new Event("fullscreenchange"));
    expect(m.fullscreen().textContent).toBe("Exit fullscreen");
    expect(m.fullscreen().getAttribute("aria-pressed")).toBe("true");
    stub(document, { fullscreenElement: null });
    stub(m.video, { webkitDisplayingFullscreen: true });
    m.video.dispatchEvent(new Event("webkitbeginfullscreen"));
    expect(m.fullscreen().textContent).toBe("Exit fullscreen");
    await press(m.fullscreen());
    expect(exitWebKit).toHaveBeenCalledTimes(1);
  });
});

describe("picture-in-picture", () => {
  it("is disabled until the video has loaded something", () => {
    stub(document, { pictureInPictureEnabled: true });
    const m = mount({ requestPictureInPicture: vi.fn() });
    expect(m.pip().hidden).toBe(false);
    expect(m.pip().disabled).toBe(true);
    stub(m.video, { readyState: 1 });
    m.video.dispatchEvent(new Event("loadedmetadata"));
    expect(m.pip().disabled).toBe(false);
  });

  it("can always be left, even with nothing loaded and picture-in-picture disabled on the video", async () => {
    const exit = vi.fn(async () => {});
    const video = { requestPictureInPicture: vi.fn(), disablePictureInPicture: true };
    stub(document, { pictureInPictureEnabled: true, exitPictureInPicture: exit });
    const m = mount(video);
    expect(m.pip().hidden).toBe(true);
    stub(document, { pictureInPictureElement: m.video });
    m.video.dispatchEvent(new Event("enterpictureinpicture"));
    expect([m.pip().hidden, m.pip().disabled, m.pip().textContent, m.pip().getAttribute("aria-pressed")]).toEqual([
      false,
      false,
      "Exit picture-in-picture",
      "true",
    ]);
    await press(m.pip());
    expect(exit).toHaveBeenCalledTimes(1);
  });

  it("uses WebKit's presentation modes where standard picture-in-picture is missing", async () => {
    let mode = "inline";
    const setMode = vi.fn((next: string) => (mode = next));
    const m = mount({
      readyState: 4,
      webkitSupportsPresentationMode: (wanted: string) => wanted === "picture-in-picture",
      webkitSetPresentationMode: setMode,
    });
    Object.defineProperty(m.video, "webkitPresentationMode", { configurable: true, get: () => mode });
    expect(m.pip().hidden).toBe(false);
    await press(m.pip());
    expect(m.pip().textContent).toBe("Exit picture-in-picture");
    await press(m.pip());
    expect(setMode.mock.calls).toEqual([["picture-in-picture"], ["inline"]]);
    expect(m.pip().textContent).toBe("Picture-in-picture");
  });

  it("shows its failure text when the request is refused", async () => {
    stub(document, { pictureInPictureEnabled: true });
    const m = mount({ readyState: 4, requestPictureInPicture: vi.fn(() => Promise.reject(new Error("no"))) });
    await press(m.pip());
    expect(m.status()).toBe("Picture-in-picture is unavailable.");
  });
});

describe("AirPlay", () => {
  function availability(video: HTMLVideoElement, value: string) {
    video.dispatchEvent(Object.assign(new Event("webkitplaybacktargetavailabilitychanged"), { availability: value }));
  }

  it("is shown only after an availability event that says available, and hidden after one that does not", async () => {
    stub(window, { WebKitPlaybackTargetAvailabilityEvent: class {} });
    const picker = vi.fn();
    const m = mount({ webkitShowPlaybackTargetPicker: picker });
    expect(m.airplay().hidden).toBe(true);
    availability(m.video, "available");
    expect(m.airplay().hidden).toBe(false);
    await press(m.airplay());
    expect(picker).toHaveBeenCalledTimes(1);
    availability(m.video, "not-available");
    expect(m.airplay().hidden).toBe(true);
  });

  it("is never offered without the platform's availability event", () => {
    const m = mount({ webkitShowPlaybackTargetPicker: vi.fn() });
    availability(m.video, "available");
    expect(m.airplay().hidden).toBe(true);
  });

  it("shows its failure text when the picker throws", async () => {
    stub(window, { WebKitPlaybackTargetAvailabilityEvent: class {} });
    const m = mount({ webkitShowPlaybackTargetPicker: vi.fn(() => { throw new Error("no picker"); }) });
    availability(m.video, "available");
    await press(m.airplay());
    expect(m.status()).toBe("AirPlay is unavailable.");
  });

  it("rebuilds its buttons when put back into the document and keeps the video's availability", () => {
    stub(window, { WebKitPlaybackTargetAvailabilityEvent: class {} });
    stub(document, { pictureInPictureEnabled: true });
    const m = mount({ webkitShowPlaybackTargetPicker: vi.fn(), requestPictureInPicture: vi.fn() });
    availability(m.video, "available");
    const before = m.airplay();
    m.controls.remove();
    // Taken out, it no longer listens.
    stub(m.video, { readyState: 2 });
    m.video.dispatchEvent(new Event("loadedmetadata"));
    expect(m.pip().disabled).toBe(true);
    m.frame.append(m.controls);
    expect(m.airplay()).not.toBe(before);
    expect(m.airplay().hidden).toBe(false);
    expect(m.pip().disabled).toBe(false);
  });
});
