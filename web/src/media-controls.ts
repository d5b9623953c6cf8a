// The webview builds a video's own media controls, and starts its media engine for them, as soon
// as an element with the `controls` attribute enters the document, shown or hidden: some 25 MiB
// of the web process and part of the first paint for videos nobody may ever play. The page's
// two videos therefore start hidden without the attribute, and each gets its controls when it
// is first shown, before that frame is drawn, and keeps them from then on.

/** Gives `video` its controls now if it is shown, else the moment it stops being hidden. */
export function controlsWhenShown(video: HTMLVideoElement): void {
  if (!video.hidden) {
    video.controls = true;
    return;
  }
  const observer = new MutationObserver(() => {
    if (video.hidden) return;
    observer.disconnect();
    video.controls = true;
  });
  observer.observe(video, { attributes: true, attributeFilter: ["hidden"] });
}
