// Reading a big JSON array while it arrives: its bytes are cut into pieces of whole elements as
// the body streams in, so that the pieces can be parsed while the rest still comes (elsewhere
// than on the page's thread, where that is possible). The answer is always exactly what
// JSON.parse of the whole text gives: a body in a shape the pieces cannot follow is parsed
// whole at its end instead.

import { concat } from "./bytes";

/** Where the array's elements are cut: between two objects written without blanks. */
const CUT = [0x7d, 0x2c, 0x7b]; // "},{"
/** A piece is cut off once this many bytes wait; bigger pieces mean fewer, cheaper messages. */
export const PIECE_BYTES = 1024 * 1024;
/**
 * ... or once this long has passed since the last piece: a body that comes slowly goes out in
 * small pieces, so that little is left to read when its last byte comes.
 */
const PIECE_MS = 16;
/** Bytes waiting for a cut beyond this many are left for the whole parse. */
const PENDING_LIMIT = 4 * 1024 * 1024;
/** JSON's own blanks (JavaScript's trimming knows more). */
const JSON_BLANKS = new Set([0x20, 0x09, 0x0a, 0x0d]);
const OPEN = 0x5b; // "["
const BYTE_ORDER_MARK = [0xef, 0xbb, 0xbf];

/**
 * A piece of a body: consecutive chunks, each a view of a buffer of its own that no other piece
 * shares, so that a piece can be handed to a worker without a copy.
 */
export type Piece = readonly Uint8Array[];

const COMMA = new Uint8Array([0x2c]);

/** The byte `at` places after the start of chunk `c`, if there is one. */
function byteAt(chunks: Piece, c: number, at: number): number | undefined {
  while (c < chunks.length && at >= chunks[c]!.length) {
    at -= chunks[c]!.length;
    c += 1;
  }
  return chunks[c]?.[at];
}

/** The chunk and place of the last cut's brace in `chunks`, looking back to byte `from` of all; or null. */
function lastCut(chunks: Piece, total: number, from: number): { chunk: number; at: number } | null {
  let end = total;
  for (let c = chunks.length - 1; c >= 0 && end > from; c -= 1) {
    const chunk = chunks[c]!;
    const start = end - chunk.length;
    for (let at = chunk.length - 1; at >= 0 && start + at >= from; at -= 1) {
      if (chunk[at] === CUT[0] && byteAt(chunks, c, at + 1) === CUT[1] && byteAt(chunks, c, at + 2) === CUT[2]) {
        return { chunk: c, at };
      }
    }
    end = start;
  }
  return null;
}

/** The chunk and place of the first cut's brace in `chunks` at byte `from` of all or later; or null. */
function firstCut(chunks: Piece, from: number): { chunk: number; at: number } | null {
  let start = 0;
  for (let c = 0; c < chunks.length; c += 1) {
    const chunk = chunks[c]!;
    for (let at = Math.max(0, from - start); at < chunk.length; at += 1) {
      if (chunk[at] === CUT[0] && byteAt(chunks, c, at + 1) === CUT[1] && byteAt(chunks, c, at + 2) === CUT[2]) {
        return { chunk: c, at };
      }
    }
    start += chunk.length;
  }
  return null;
}

/** The chunks from `at` bytes after the start of chunk `c` on, as views of them. */
function dropFront(chunks: Piece, c: number, at: number): Uint8Array[] {
  const rest: Uint8Array[] = [];
  for (; c < chunks.length; c += 1) {
    const chunk = chunks[c]!;
    if (at < chunk.length) rest.push(at > 0 ? chunk.subarray(at) : chunk);
    at = Math.max(0, at - chunk.length);
  }
  return rest;
}

/**
 * Takes a body's bytes in consecutive chunks. While the body is a JSON array whose objects are
 * written without blanks between them, it hands `onPiece` a piece each time `pieceBytes` wait
 * or a moment has passed since the last piece: the elements' text from the end of the last
 * piece (after its comma) to a closing brace, which `parsePiece` reads. `finish` answers the last piece (the rest of the
 * elements, the closing bracket and any blanks), or null when the body must be read whole;
 * `whole` then gives its text from the pieces handed out and what it kept.
 */
export class JsonListCutter {
  /** What came before the first element (the bracket included). */
  private prefix: Uint8Array = new Uint8Array(0);
  /** The bytes after the last piece (after its comma), or all of them before the array opened. */
  private pending: Uint8Array[] = [];
  private pendingBytes = 0;
  /** Bytes at the start of the pending ones known to hold no cut. */
  private searched = 0;
  private opened = false;
  private cutting = true;
  /** Whether `finish` handed the pending bytes out as the last piece. */
  private finished = false;

  private lastPiece: number;

  constructor(
    private readonly onPiece: (piece: Piece) => void,
    private readonly pieceBytes = PIECE_BYTES,
    private readonly now: () => number = () => performance.now(),
  ) {
    this.lastPiece = now();
  }

  push(bytes: Uint8Array): void {
    if (bytes.length === 0) return;
    // A chunk that shares its buffer is copied, so that every piece owns its buffers.
    const own = bytes.byteOffset === 0 && bytes.byteLength === bytes.buffer.byteLength ? bytes : bytes.slice();
    this.pending.push(own);
    this.pendingBytes += own.length;
    if (!this.cutting || (!this.opened && !this.open())) return;
    // A big chunk (much of a body at once) is shared out in pieces of about `pieceBytes`.
    while (own.length >= this.pieceBytes && this.pendingBytes >= 2 * this.pieceBytes) {
      const cut = firstCut(this.pending, Math.max(this.pieceBytes - 1, this.searched));
      if (!cut) {
        // A cut may still begin in the last two bytes.
        this.searched = this.pendingBytes - (CUT.length - 1);
        break;
      }
      this.take(cut);
    }
    if (this.pendingBytes < this.pieceBytes && this.now() - this.lastPiece < PIECE_MS) return;
    const cut = lastCut(this.pending, this.pendingBytes, Math.max(0, this.searched - (CUT.length - 1)));
    if (!cut) {
      this.searched = this.pendingBytes;
      if (this.pendingBytes > PENDING_LIMIT) this.cutting = false;
      return;
    }
    this.take(cut);
  }

  /** Hands on the pending bytes up to the cut as a piece. */
  private take(cut: { chunk: number; at: number }): void {
    const piece = this.pending.slice(0, cut.chunk);
    const chunk = this.pending[cut.chunk]!;
    const head = cut.at + 1;
    const rest = dropFront(this.pending, cut.chunk, cut.at + 2);
    // A buffer goes with one piece only, so of a chunk that the cut splits the smaller side is copied.
    if (rest[0]?.buffer !== chunk.buffer) piece.push(chunk.subarray(0, head));
    else if (head <= rest[0].length) piece.push(chunk.slice(0, head));
    else {
      piece.push(chunk.subarray(0, head));
      rest[0] = rest[0].slice();
    }
    this.pending = rest;
    this.pendingBytes = rest.reduce((sum, part) => sum + part.length, 0);
    this.searched = 0;
    this.lastPiece = this.now();
    this.onPiece(piece);
  }

  /** Hands out no more pieces: the body is to be read whole, the rest of it kept here for that. */
  stop(): void {
    this.cutting = false;
  }

  /** The last piece, or null when the body is to be read whole. */
  finish(): Piece | null {
    this.finished = this.cutting && this.opened;
    return this.finished ? this.pending : null;
  }

  /**
   * The whole body's text, decoded as response.text() decodes it, from the pieces handed out
   * (in order, the last one too when `finish` gave it) and what was kept here.
   */
  whole(pieces: readonly Piece[]): string {
    const decoder = new TextDecoder("utf-8");
    let text = decoder.decode(this.prefix, { stream: true });
    const parts = this.finished ? pieces : [...pieces, this.pending];
    parts.forEach((part, index) => {
      if (index > 0) text += decoder.decode(COMMA, { stream: true });
      for (const chunk of part) text += decoder.decode(chunk, { stream: true });
    });
    return text + decoder.decode();
  }

  /** Takes what comes before the array's first element; false while that is not known yet. */
  private open(): boolean {
    const text = concat(this.pending, this.pendingBytes);
    this.pending = [text];
    let at = 0;
    // A byte order mark at the body's start is dropped by the decoder of a whole read, so here too.
    const mark = BYTE_ORDER_MARK.findIndex((byte, i) => i >= text.length || text[i] !== byte);
    if (mark === -1) at = BYTE_ORDER_MARK.length;
    else if (mark === text.length) return false;
    while (at < text.length && JSON_BLANKS.has(text[at]!)) at += 1;
    if (at === text.length) return false;
    if (text[at] !== OPEN) {
      this.cutting = false;
      return false;
    }
    this.opened = true;
    this.prefix = text.slice(0, at + 1);
    this.pending = [text.subarray(at + 1)];
    this.pendingBytes = text.length - at - 1;
    return true;
  }
}

/**
 * The elements of a piece `JsonListCutter` cut, the last one (`last`) included; throws a
 * SyntaxError when the piece does not hold whole elements, which happens when a cut lay
 * inside a text or a nested value (the body is then read whole).
 */
export function parsePiece(piece: Piece, last: boolean): unknown[] {
  // A mark after the bracket is no part of JSON, so the decoder must keep it for the parse to see.
  const decoder = new TextDecoder("utf-8", { ignoreBOM: true });
  let text = "";
  for (const chunk of piece) text += decoder.decode(chunk, { stream: true });
  text += decoder.decode();
  return JSON.parse(last ? `[${text}` : `[${text}]`) as unknown[];
}
