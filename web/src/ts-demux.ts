// What the page relies on of the MPEG-TS library beyond what it publishes. Its demuxer gives a
// place in the stream to each picture but not to the sound, which the time map needs to tell
// which clock a sound sample belongs to; and its remuxer is steadied for live streams through
// members its own build keeps private. Every such name is listed here, and a test checks each
// against the library's own classes, so that an update that renames one fails there instead of
// switching a mend off without a word.

/** The library's private members this page uses, by class and kind. */
export const PRIVATE_NAMES = {
  /** Fields of a remuxer. */
  remuxer: ["_isLive", "_fillSilentAfterSeek", "_audioMeta"],
  /** Methods of the remuxer's class that the page wraps. */
  remuxerMethods: ["remux", "bindDataSource"],
  /** Fields of a demuxer. */
  demuxer: ["audio_track_"],
  /** Methods of the demuxer's class that the page wraps. */
  demuxerMethods: ["parsePES", "parseChunks"],
} as const;

interface Pes {
  file_position: number;
}

interface DemuxerInternals {
  parsePES(pes: Pes): void;
  audio_track_: { samples: { file_position?: number }[] } | null;
}

/** Makes `demuxer` give each sound sample the place in the stream where its PES starts. */
export function notePositions(demuxer: object): void {
  const self = demuxer as DemuxerInternals;
  const parse = self.parsePES;
  self.parsePES = function (this: DemuxerInternals, pes: Pes) {
    parse.call(this, pes);
    const samples = this.audio_track_?.samples ?? [];
    for (let i = samples.length - 1; i >= 0 && samples[i]!.file_position === undefined; i--) samples[i]!.file_position = pes.file_position;
  };
}

/** Where the first whole 188-byte packet starts in `bytes`: three sync bytes in a row; -1 if none. */
export function packetStart(bytes: Uint8Array): number {
  for (let i = 0; i < 188 && i + 376 < bytes.length; i++) {
    if (bytes[i] === 0x47 && bytes[i + 188] === 0x47 && bytes[i + 376] === 0x47) return i;
  }
  return bytes.length >= 188 && bytes[0] === 0x47 ? 0 : -1;
}
