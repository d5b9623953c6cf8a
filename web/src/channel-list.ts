// The panel's channel list read while it arrives: its body is cut into pieces of whole entries,
// and each piece is parsed, sorted out and given its search texts apart from the page's thread
// (in workers) where that is possible. What comes back of a piece is a few flat values (one
// text of names, one of ids, their ends, one block of search texts), which cost the page little
// to receive, instead of thousands of objects.
import { unlessAborted } from "./abort";
import { JsonListCutter, PIECE_BYTES, type Piece, parsePiece } from "./json-list";
import { DIGITS, field, textOf } from "./json-value";
import type { Channel } from "./panel";
import { type KeyBlock, keyBlock } from "./search-keys";

/** The search text of a channel: its name and its id. */
export function channelKey(channel: Channel): string {
  return `${channel.name} ${channel.id}`;
}

/** Adds the usable ones of `entries` to `channels`: string names and digit ids, in order. */
export function addUsableChannels(channels: Channel[], entries: readonly unknown[]): void {
  for (const entry of entries) {
    if (entry === null || typeof entry !== "object") continue;
    const name = field(entry, "name");
    if (typeof name !== "string") continue;
    const id = textOf(field(entry, "stream_id"));
    if (DIGITS.test(id)) channels.push({ id, name });
  }
}

/** The usable channels of one piece in flat values. */
export interface PackedChannels {
  /** The names, one after the other. */
  names: string;
  /** The ids, one after the other. */
  ids: string;
  /** For each channel where its name ends in `names`, then where its id ends in `ids`. */
  ends: Uint32Array;
  /** The channels' search texts. */
  keys: KeyBlock;
}

/** The buffers a worker hands over with a piece's channels rather than copying them. */
function packedBuffers(packed: PackedChannels): ArrayBuffer[] {
  return [packed.ends.buffer as ArrayBuffer, packed.keys.starts.buffer as ArrayBuffer];
}

/** The usable channels of a piece `JsonListCutter` cut; throws when it holds no whole entries. */
export function readChannelPiece(piece: Piece, last: boolean): PackedChannels {
  const channels: Channel[] = [];
  addUsableChannels(channels, parsePiece(piece, last));
  const ends = new Uint32Array(channels.length * 2);
  let nameEnd = 0;
  let idEnd = 0;
  for (let i = 0; i < channels.length; i += 1) {
    nameEnd += channels[i]!.name.length;
    idEnd += channels[i]!.id.length;
    ends[2 * i] = nameEnd;
    ends[2 * i + 1] = idEnd;
  }
  return {
    names: channels.map((c) => c.name).join(""),
    ids: channels.map((c) => c.id).join(""),
    ends,
    keys: keyBlock(channels.map(channelKey)),
  };
}

/** Adds a piece's channels to the end of `channels`. */
function unpack(packed: PackedChannels, channels: Channel[]): void {
  const { names, ids, ends } = packed;
  let name = 0;
  let id = 0;
  for (let i = 0; i < ends.length; i += 2) {
    const nameEnd = ends[i]!;
    const idEnd = ends[i + 1]!;
    channels.push({ id: ids.slice(id, idEnd), name: names.slice(name, nameEnd) });
    name = nameEnd;
    id = idEnd;
  }
}

/** Reads pieces, in workers or on the page's thread. */
export interface PieceReader {
  /** The piece's channels, or null when it holds no whole entries. The reader takes the piece over. */
  read(piece: Piece, last: boolean): Promise<PackedChannels | null>;
  /** Every piece read, in order (for a whole read). */
  giveBack(): Piece[];
  close(): void;
}

function tryReadPiece(piece: Piece, last: boolean): PackedChannels | null {
  try {
    return readChannelPiece(piece, last);
  } catch {
    return null;
  }
}

/** Reads each piece at once on the page's thread, where no worker can be had. */
export class InlinePieceReader implements PieceReader {
  private readonly pieces: Piece[] = [];

  read(piece: Piece, last: boolean): Promise<PackedChannels | null> {
    this.pieces.push(piece);
    return Promise.resolve(tryReadPiece(piece, last));
  }

  giveBack(): Piece[] {
    return this.pieces;
  }

  close(): void {}
}

/** What the page sends a worker, and what the worker answers. */
export interface PieceRequest {
  id: number;
  piece: Piece;
  last: boolean;
}
export interface PieceAnswer {
  id: number;
  channels: PackedChannels | null;
}

const buffersOf = (piece: Piece) => piece.map((chunk) => chunk.buffer as ArrayBuffer);

/** A worker's handling of piece requests: each piece is read and its channels go back without a copy. */
export function pieceWorker(post: (answer: PieceAnswer, transfer: Transferable[]) => void): (request: PieceRequest) => void {
  return (request) => {
    const channels = tryReadPiece(request.piece, request.last);
    post({ id: request.id, channels }, channels ? packedBuffers(channels) : []);
  };
}

/** A copy of a piece's bytes, in one buffer. */
function copyOf(piece: Piece): Piece {
  const bytes = new Uint8Array(piece.reduce((sum, chunk) => sum + chunk.length, 0));
  let at = 0;
  for (const chunk of piece) {
    bytes.set(chunk, at);
    at += chunk.length;
  }
  return [bytes];
}

/**
 * Hands pieces to a few workers in turn, without a copy; a copy of each stays here. A worker
 * that fails (one that could not start reports that once and then handles nothing, not even what
 * it was sent before) is sent nothing more, and the pieces it was left with are read here on the
 * page's thread, as every piece is once no worker is left.
 */
export class WorkerPieceReader implements PieceReader {
  private turn = 0;
  private readonly live: Worker[];
  private readonly kept: Piece[] = [];
  private readonly waiting = new Map<number, { worker: Worker; last: boolean; settle: (channels: PackedChannels | null) => void }>();

  constructor(private readonly workers: readonly Worker[]) {
    this.live = [...workers];
    for (const worker of workers) {
      worker.onmessage = (event: MessageEvent<PieceAnswer>) => this.settle(event.data.id, event.data.channels);
      worker.onerror = worker.onmessageerror = () => this.fail(worker);
    }
  }

  read(piece: Piece, last: boolean): Promise<PackedChannels | null> {
    const id = this.kept.length;
    const worker = this.live[this.turn++ % this.live.length];
    if (!worker) {
      this.kept.push(piece);
      return Promise.resolve(tryReadPiece(piece, last));
    }
    this.kept.push(copyOf(piece));
    const request: PieceRequest = { id, piece, last };
    return new Promise((settle) => {
      this.waiting.set(id, { worker, last, settle });
      worker.postMessage(request, buffersOf(piece));
    });
  }

  giveBack(): Piece[] {
    return this.kept;
  }

  close(): void {
    for (const worker of this.workers) worker.terminate();
    this.waiting.clear();
  }

  private fail(worker: Worker): void {
    const at = this.live.indexOf(worker);
    if (at === -1) return;
    this.live.splice(at, 1);
    worker.terminate();
    for (const [id, wait] of this.waiting) {
      if (wait.worker === worker) this.settle(id, tryReadPiece(this.kept[id]!, wait.last));
    }
  }

  private settle(id: number, channels: PackedChannels | null): void {
    const wait = this.waiting.get(id);
    this.waiting.delete(id);
    wait?.settle(channels);
  }
}

/** The channels read in pieces, with their search texts; or the whole body's value. */
export type ChannelListRead = { channels: Channel[]; keys: KeyBlock[] } | { whole: unknown };

/**
 * Reads a response's body as the panel's channel list while it arrives, its pieces going to
 * `reader` as they are cut. A body in a shape the pieces cannot follow is parsed whole at its
 * end (what JSON.parse throws, this throws); once that is known, the reader is closed, since no
 * answer of it is needed then. Every wait ends when `signal` aborts, whether or not the body and
 * the reader end with it, and the read then fails with the signal's reason.
 */
export async function readChannelList(
  response: Response,
  reader: PieceReader,
  { signal, pieceBytes = PIECE_BYTES }: { signal?: AbortSignal; pieceBytes?: number } = {},
): Promise<ChannelListRead> {
  const channels: Channel[] = [];
  const keys: KeyBlock[] = [];
  /** The answers for the pieces, kept until those of every piece before have joined the list. */
  const answers: (PackedChannels | null | undefined)[] = [];
  let joined = 0;
  const join = (packed: PackedChannels) => {
    unpack(packed, channels);
    if (packed.ends.length > 0) keys.push(packed.keys);
  };
  const cutter = new JsonListCutter((piece) => read(piece, false), pieceBytes);
  let whole = false;
  let wholeChosen!: () => void;
  const choseWhole = new Promise<void>((resolve) => (wholeChosen = resolve));
  // The whole read takes the reader's copies of the pieces, so a worker still busy (or stuck) is not waited for.
  const readWhole = () => {
    if (whole) return;
    whole = true;
    cutter.stop();
    reader.close();
    wholeChosen();
  };
  const reads: Promise<void>[] = [];
  const read = (piece: Piece, last: boolean) => {
    const index = answers.push(undefined) - 1;
    const answered = reader.read(piece, last).then((packed) => {
      if (!packed) return readWhole();
      answers[index] = packed;
      // Channels join the list in order as soon as they can, mostly while the body still arrives.
      for (; joined < answers.length && answers[joined]; joined += 1) {
        join(answers[joined]!);
        answers[joined] = undefined;
      }
    });
    reads.push(answered);
  };
  const body = response.body;
  if (body) {
    const stream = body.getReader();
    try {
      for (;;) {
        const { done, value } = await unlessAborted(stream.read(), signal);
        if (done) break;
        cutter.push(value);
      }
    } catch (error) {
      stream.cancel(error).catch(() => {});
      throw error;
    }
  }
  const last = cutter.finish();
  if (last && reads.length === 0) {
    // A list short enough to come as one piece is read here at once rather than wait for a worker.
    const packed = tryReadPiece(last, true);
    if (!packed) return { whole: JSON.parse(cutter.whole([last])) as unknown };
    join(packed);
    return { channels, keys };
  }
  if (last) {
    read(last, true);
    await unlessAborted(Promise.race([Promise.all(reads), choseWhole]), signal);
  }
  if (!whole && last) return { channels, keys };
  readWhole();
  return { whole: JSON.parse(cutter.whole(reader.giveBack())) as unknown };
}

const readyKeys = new WeakMap<readonly Channel[], readonly KeyBlock[]>();

/** Keeps the search texts that were built with a list's channels, for its chooser. */
export function keepSearchTexts(channels: readonly Channel[], keys: readonly KeyBlock[]): void {
  readyKeys.set(channels, keys);
}

/** The search texts built with `channels` (by `channelKey`), if any were. */
export function readySearchTexts(channels: readonly Channel[]): readonly KeyBlock[] | undefined {
  return readyKeys.get(channels);
}
