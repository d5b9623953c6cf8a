// The parts of the MPEG-TS library's demuxer and remuxer that ts-feed.ts uses.
import type MpegtsValue from "mpegts.js";

declare const mpegts: typeof MpegtsValue;
export default mpegts;

export interface ProbeData {
  match?: boolean;
  needMoreData?: boolean;
  ts_packet_size: number;
  sync_offset: number;
}

export declare class TSDemuxer {
  static probe(buffer: ArrayBuffer): ProbeData;
  constructor(probe: ProbeData, config: object);
  onError: ((type: string, info: string) => void) | null;
  onMediaInfo: ((info: unknown) => void) | null;
  onDataAvailable: ((audio: Samples | null, video: Samples | null) => void) | null;
  [callback: `on${string}`]: unknown;
  parseChunks(chunk: ArrayBuffer, byteStart: number): number;
  destroy(): void;
}

export interface SegmentInfo {
  beginDts: number;
  endDts: number;
  beginPts: number;
  endPts: number;
}

export interface InitSegment {
  type: "audio" | "video";
  data: ArrayBuffer;
  codec: string;
  container: string;
}

export interface MediaSegment {
  type: "audio" | "video";
  data: ArrayBuffer;
  info: SegmentInfo;
}

export interface Samples {
  /** `file_position`: where the sample's PES starts in the stream, where known. */
  samples: { length: number; pts: number; dts: number; file_position?: number; unit?: Uint8Array }[];
  length: number;
}

export interface SoundFormat {
  originalCodec: string;
  channelCount: number;
  /** One frame's length (ms). */
  refSampleDuration?: number;
}

export declare class MP4Remuxer {
  constructor(config: object);
  /**
   * The remuxer's own switch (on by default in browsers whose media stack freezes otherwise):
   * after a seek, fills the time between the picture's first frame and the sound's with silence.
   */
  _fillSilentAfterSeek: boolean;
  /** What the remuxer knows of the sound once its first frame has come. */
  _audioMeta: SoundFormat | null;
  remux(audio: Samples | null, video: Samples | null): void;
  bindDataSource(demuxer: TSDemuxer): this;
  onInitSegment: (type: string, segment: InitSegment) => void;
  onMediaSegment: (type: string, segment: MediaSegment) => void;
  insertDiscontinuity(): void;
  seek(originalDts: number): void;
  getTimestampBase(): number | undefined;
  flushStashedSamples(): void;
  destroy(): void;
}

export declare class AAC {
  /** One silent frame of AAC `codec` ("mp4a.40.2", …) with `channelCount` channels, where it has one. */
  static getSilentFrame(codec: string, channelCount: number): Uint8Array | null | undefined;
}
