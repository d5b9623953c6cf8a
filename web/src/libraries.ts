// The page's only way to the two playback libraries. Each is a separate file of the build,
// fetched on first use and then kept for the life of the page.
import type HlsClassValue from "hls.js";
import type MpegtsValue from "mpegts.js";
import { steadyLiveClocks } from "./live-clock";

export type HlsClass = typeof HlsClassValue;
export type TsLibrary = typeof MpegtsValue;
export type TsPlayer = ReturnType<TsLibrary["createPlayer"]>;
export type LoadHls = () => Promise<HlsClass>;
export type LoadTs = () => Promise<TsLibrary>;
export type TsParts = typeof import("./ts-library.js");

let hls: Promise<HlsClass> | undefined;
let ts: Promise<TsParts> | undefined;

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

/**
 * The MPEG-TS library with its demuxer and remuxer, which come in the same file of the build;
 * its player's live streams keep one steady clock across jumps in their times.
 */
export function loadTsParts(): Promise<TsParts> {
  ts ??= import("./ts-library.js").then(
    (module) => {
      steadyLiveClocks(module.MP4Remuxer, module.AAC);
      return module;
    },
    (error: unknown) => {
      ts = undefined; // a failed load may be tried again later
      throw error;
    },
  );
  return ts;
}

export const loadTs: LoadTs = () => loadTsParts().then((module) => module.default);
