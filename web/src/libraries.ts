// The page's only way to the two playback libraries. Each is a separate file of the build,
// fetched on first use and then kept for the life of the page.
import type HlsClassValue from "hls.js";
import type MpegtsValue from "mpegts.js";

export type HlsClass = typeof HlsClassValue;
export type TsLibrary = typeof MpegtsValue;
export type TsPlayer = ReturnType<TsLibrary["createPlayer"]>;
export type LoadHls = () => Promise<HlsClass>;
export type LoadTs = () => Promise<TsLibrary>;

let hls: Promise<HlsClass> | undefined;
let ts: Promise<TsLibrary> | undefined;

export const loadHls: LoadHls = () => {
  hls ??= import("hls.js").then(
    (module) => module.default,
    (error: unknown) => {
      hls = undefined; // a failed load may be tried again later
      throw error;
    },
  );
  return hls;
};

export const loadTs: LoadTs = () => {
  ts ??= import("mpegts.js").then(
    (module) => (module as { default?: TsLibrary }).default ?? (module as unknown as TsLibrary),
    (error: unknown) => {
      ts = undefined;
      throw error;
    },
  );
  return ts;
};
