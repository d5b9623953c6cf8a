// The MPEG-TS library as the page loads it on first use, in one file of the build: its player,
// and the transport stream demuxer and MP4 remuxer that the player is made of, which saved
// recordings are fed through (see ts-feed.ts). All three come from the library's sources, so
// that the player's remuxer is the class the page steadies (see live-clock.ts). Its silent AAC
// frames fill gaps in the sound of MP4 copies too (see mp4-feed.ts).
export { default } from "mpegts.js/src/mpegts.js";
export { default as TSDemuxer } from "mpegts.js/src/demux/ts-demuxer";
export { default as MP4Remuxer } from "mpegts.js/src/remux/mp4-remuxer.js";
export { default as AAC } from "mpegts.js/src/remux/aac-silent.js";
