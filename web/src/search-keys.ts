// The lower-case search texts of a long list, built a block of rows at a time (in idle time, or
// when a search needs a block that is not built yet) and searched a block at a time: each
// block's texts are one string, so finding a term is the engine's own substring search over
// the block instead of one test per row. Blocks may also come ready-made, built where the list
// was read.

/** Rows per block: a block is built in well under a millisecond on a slow machine. */
export const BLOCK_ROWS = 2048;
/** Between two rows' texts in a block's string; a search term never holds white space. */
const SEPARATOR = "\n";

export interface KeyBlock {
  /** The rows' lower-case texts, each followed by the separator. */
  text: string;
  /** Where each row's text begins in `text`, and where the next one would (one entry more than rows). */
  starts: Uint32Array;
}

/** The block of consecutive rows whose search texts are `keys` (which it lowers in place). */
export function keyBlock(keys: string[]): KeyBlock {
  const joined = keys.join(SEPARATOR) + SEPARATOR;
  let text = joined.toLowerCase();
  // Lower case keeps the length of almost every text, and then the rows' places; a text with
  // a letter that grows (such as a dotted capital I) is lowered row by row.
  if (text.length !== joined.length) {
    for (let k = 0; k < keys.length; k += 1) keys[k] = keys[k]!.toLowerCase();
    text = keys.join(SEPARATOR) + SEPARATOR;
  }
  const starts = new Uint32Array(keys.length + 1);
  let at = 0;
  for (let k = 0; k < keys.length; k += 1) {
    starts[k] = at;
    at += keys[k]!.length + SEPARATOR.length;
  }
  starts[keys.length] = at;
  return { text, starts };
}

export class SearchKeys<T> {
  private readonly blocks: (KeyBlock | undefined)[];
  /** The first row of each block, and the row count after the last block. */
  private readonly firsts: Uint32Array;
  private built = 0;

  /** `ready`, when given, are the blocks of every row in order, built with `searchable`. */
  constructor(
    private readonly rows: readonly T[],
    private readonly searchable: (row: T) => string,
    ready?: readonly KeyBlock[],
  ) {
    if (ready) {
      this.blocks = ready.slice();
      this.firsts = new Uint32Array(ready.length + 1);
      for (let b = 0; b < ready.length; b += 1) this.firsts[b + 1] = this.firsts[b]! + ready[b]!.starts.length - 1;
      if (this.firsts[ready.length] !== rows.length) throw new Error("the ready search texts are not the rows'");
      this.built = ready.length;
    } else {
      const count = Math.ceil(rows.length / BLOCK_ROWS);
      this.blocks = new Array<KeyBlock | undefined>(count);
      this.firsts = new Uint32Array(count + 1);
      for (let b = 0; b <= count; b += 1) this.firsts[b] = Math.min(rows.length, b * BLOCK_ROWS);
    }
  }

  /** Whether every block is built. */
  get complete(): boolean {
    return this.built === this.blocks.length;
  }

  /** Builds blocks until every one is built or `more()` says to stop; answers `complete`. */
  buildWhile(more: () => boolean): boolean {
    for (let b = 0; b < this.blocks.length && !this.complete; b += 1) {
      if (this.blocks[b]) continue;
      if (!more()) break;
      this.block(b);
    }
    return this.complete;
  }

  /**
   * The indexes of the rows whose text contains every term, in list order. Only the rows in
   * `pool` (indexes in list order) are looked at when it is given.
   */
  matches(terms: readonly string[], pool?: Uint32Array): Uint32Array {
    if (pool && pool.length * 8 < this.rows.length) return this.matchesAmong(terms, pool);
    const found = new Uint32Array(this.rows.length);
    let count = 0;
    for (let b = 0; b < this.blocks.length; b += 1) {
      const { text, starts } = this.block(b);
      const rows = starts.length - 1;
      // How many of the terms, in order, each row of the block holds.
      const held = new Uint32Array(rows);
      for (let t = 0; t < terms.length; t += 1) {
        const term = terms[t]!;
        let row = 0;
        let at = text.indexOf(term);
        while (at >= 0) {
          while (starts[row + 1]! <= at) row += 1;
          if (held[row] === t) held[row] = t + 1;
          if (row + 1 >= rows) break;
          at = text.indexOf(term, starts[row + 1]);
        }
      }
      const first = this.firsts[b]!;
      for (let row = 0; row < rows; row += 1) {
        if (held[row] === terms.length) found[count++] = first + row;
      }
    }
    return count === found.length ? found : found.slice(0, count);
  }

  private matchesAmong(terms: readonly string[], pool: Uint32Array): Uint32Array {
    const found = new Uint32Array(pool.length);
    let count = 0;
    // The pool is in list order, so its rows' blocks come in order too.
    let b = 0;
    for (const index of pool) {
      while (this.firsts[b + 1]! <= index) b += 1;
      const { text, starts } = this.block(b);
      const row = index - this.firsts[b]!;
      const key = text.slice(starts[row], starts[row + 1]! - SEPARATOR.length);
      if (terms.every((term) => key.includes(term))) found[count++] = index;
    }
    return count === found.length ? found : found.slice(0, count);
  }

  private block(b: number): KeyBlock {
    const ready = this.blocks[b];
    if (ready) return ready;
    const first = this.firsts[b]!;
    const end = this.firsts[b + 1]!;
    const keys: string[] = new Array<string>(end - first);
    for (let i = first; i < end; i += 1) keys[i - first] = this.searchable(this.rows[i]!);
    const block = keyBlock(keys);
    this.blocks[b] = block;
    this.built += 1;
    return block;
  }
}
