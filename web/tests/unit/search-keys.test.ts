import { describe, expect, it } from "vitest";
import { searchTerms } from "../../src/chooser";
import { BLOCK_ROWS, keyBlock, SearchKeys } from "../../src/search-keys";

interface Row {
  id: string;
  name: string;
}

const keyOf = (row: Row) => `${row.name} ${row.id}`;

/** The rows whose lower-case key holds every term, tested one row at a time. */
function expected(rows: readonly Row[], terms: string[]): number[] {
  return rows.flatMap((row, index) => (terms.every((term) => keyOf(row).toLowerCase().includes(term)) ? [index] : []));
}

// Names whose lower case is not one code unit per code unit, or depends on the letters around.
const awkward = ["İstanbul TV", "ΟΔΟΣ", "ΣΑΣ Σ", "Line\nbreak", "", "ǅemal", "𐐀 Deseret", "ß Fußball", "Tab\there", "ab", "cd"];

/** Two and a half blocks of rows: plain names, then the awkward ones here and there. */
function rows(): Row[] {
  const list: Row[] = [];
  for (let i = 0; i < BLOCK_ROWS * 2 + BLOCK_ROWS / 2; i += 1) {
    const name = i % 97 === 5 ? awkward[(i / 97) % awkward.length | 0]! : `${["News", "Sport", "Kids"][i % 3]} ${i % 1000}`;
    list.push({ id: String(1000 + i), name });
  }
  return list;
}

const searches = [
  "i̇stanbul",
  "istanbul",
  "οδος",
  "οδοσ",
  "σας",
  "ς",
  "σ",
  "line",
  "break",
  "ǆemal",
  "𐐨",
  "ss",
  "ß",
  "sport 12",
  "12 sport",
  "news 1 2 3",
  "sport 1999",
  "ab 2",
  "b 1",
  "1 1",
  "s",
  "kids 5 news",
  "nothing",
];

describe("search keys", () => {
  const list = rows();

  it.each(searches)("finds the same rows for %j as a test of each row's lower-case key", (text) => {
    const terms = searchTerms(text);
    const keys = new SearchKeys(list, keyOf);
    expect([...keys.matches(terms)]).toEqual(expected(list, terms));
  });

  it("finds the same rows within an earlier search's rows, few or many, as in the whole list", () => {
    const keys = new SearchKeys(list, keyOf);
    for (const [wider, narrower] of [
      ["sport 1", "sport 12"],
      ["s", "sport 1"],
      ["1999", "sport 1999"],
      ["σ", "σας"],
    ] as const) {
      const pool = keys.matches(searchTerms(wider));
      expect([...keys.matches(searchTerms(narrower), pool)], narrower).toEqual(expected(list, searchTerms(narrower)));
    }
  });

  it("builds blocks only while asked to, and searches alike before, during and after building", () => {
    const terms = searchTerms("kids 5");
    const keys = new SearchKeys(list, keyOf);
    let budget = 1;
    expect(keys.buildWhile(() => budget-- > 0)).toBe(false);
    expect([...keys.matches(terms)]).toEqual(expected(list, terms));
    expect(keys.complete).toBe(true);

    const fresh = new SearchKeys(list, keyOf);
    expect(fresh.buildWhile(() => true)).toBe(true);
    expect([...fresh.matches(terms)]).toEqual(expected(list, terms));
  });

  it("reads each row's text once, however often it is searched", () => {
    let reads = 0;
    const keys = new SearchKeys(list, (row) => {
      reads += 1;
      return keyOf(row);
    });
    expect(reads).toBe(0);
    for (const text of ["s", "sp", "sport 1", "kids"]) keys.matches(searchTerms(text));
    expect(reads).toBe(list.length);
  });

  it("finds the same rows in ready blocks of uneven sizes, within earlier matches too", () => {
    const sizes = [1, 700, 3000, 0, 5, BLOCK_ROWS];
    const blocks = [];
    for (let at = 0, b = 0; at < list.length; b += 1) {
      const end = Math.min(list.length, at + sizes[b % sizes.length]!);
      blocks.push(keyBlock(list.slice(at, end).map(keyOf)));
      at = end;
    }
    const keys = new SearchKeys(list, () => {
      throw new Error("ready blocks need no row's text");
    }, blocks);
    expect(keys.complete).toBe(true);
    for (const text of searches) expect([...keys.matches(searchTerms(text))], text).toEqual(expected(list, searchTerms(text)));
    const pool = keys.matches(searchTerms("1999"));
    expect([...keys.matches(searchTerms("sport 1999"), pool)]).toEqual(expected(list, searchTerms("sport 1999")));
  });
});
