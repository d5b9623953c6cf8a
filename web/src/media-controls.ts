// The webview builds a video's own media controls, and starts its media engine for them, as soon
// as an element with the `controls` attribute enters the document, shown or hidden: some 20 MiB
// of the web process and part of the first paint for videos nobody may ever play. The page's
// two videos therefore start hidden without the attribute and get it when they are shown.

/** Shows `video` with its controls, given before it is shown and before any source is set. */
export function showWithControls(video: HTMLVideoElement): void {
  video.controls = true;
  video.hidden = false;
}
