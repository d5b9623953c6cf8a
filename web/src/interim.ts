// Plain stand-ins for the live player, chooser, Sports Wall and presentation controls, used
// until their own modules are wired in main.ts. They keep the page usable: the select gets
// plain options, a channel plays through the webview or hls.js, and the wall does not open.
import type { ChannelChooser, OpenSportsWall, PageComponents, StartLivePlayer } from "./components";

const startLivePlayer: StartLivePlayer = (video, source, hooks) => {
  let stopped = false;
  let destroy: (() => void) | undefined;
  const fail = () => {
    if (stopped) return;
    stop();
    hooks.failed();
  };
  const stop = () => {
    stopped = true;
    video.onerror = null;
    destroy?.();
    destroy = undefined;
    video.pause();
    video.removeAttribute("src");
    video.load();
  };
  void (async () => {
    try {
      video.onerror = fail;
      if (source.format === "hls" && video.canPlayType("application/vnd.apple.mpegurl") === "") {
        const Hls = await hooks.loadHls();
        if (stopped) return;
        const hls = new Hls({ backBufferLength: 15 });
        destroy = () => hls.destroy();
        hls.on(Hls.Events.ERROR, (_event, data) => {
          if (data.fatal) fail();
        });
        hls.loadSource(source.url);
        hls.attachMedia(video);
      } else {
        video.src = source.url;
      }
      await video.play();
    } catch (error) {
      if (stopped) return;
      if (error instanceof DOMException && error.name === "NotAllowedError") hooks.playBlocked?.();
      else fail();
    }
  })();
  return stop;
};

const channelChooser: ChannelChooser = (select, channels) => {
  const options = document.createDocumentFragment();
  for (const channel of channels) options.append(new Option(channel.name, channel.id));
  select.append(options);
  return () => {};
};

const openSportsWall: OpenSportsWall = () => undefined;

export const interimComponents: PageComponents = {
  startLivePlayer,
  channelChooser,
  openSportsWall,
  definePresentationControls: () => {},
};
