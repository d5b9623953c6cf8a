import { describe, expect, it } from "vitest";
import { JsonListCutter, type Piece, parsePiece } from "../../src/json-list";

/**
 * What cutting `text`'s bytes, handed over in chunks of `size`, into pieces of `pieceBytes`
 * gives: the elements of every piece, or (when a piece holds no whole elements or the body
 * cannot be cut) JSON.parse of the whole text as the cutter gives it back; or the error's kind.
 */
function readInPieces(text: string, size: number, pieceBytes: number) {
  const bytes = new TextEncoder().encode(text);
  const pieces: Piece[] = [];
  const cutter = new JsonListCutter((piece) => pieces.push(piece), pieceBytes);
  for (let at = 0; at < bytes.length; at += size) cutter.push(bytes.slice(at, at + size));
  try {
    const last = cutter.finish();
    if (last) {
      try {
        return { value: [...pieces, last].flatMap((piece, i) => parsePiece(piece, i === pieces.length)) };
      } catch (error) {
        if (!(error instanceof SyntaxError)) throw error;
        pieces.push(last);
      }
    }
    return { value: JSON.parse(cutter.whole(pieces)) as unknown };
  } catch (error) {
    return { error: (error as Error).name };
  }
}

/** What response.json() gives for a body of `text`: its decoding drops a byte order mark at the start. */
function parsed(text: string) {
  try {
    return { value: JSON.parse(new TextDecoder().decode(new TextEncoder().encode(text))) as unknown };
  } catch (error) {
    return { error: (error as Error).name };
  }
}

const entry = (id: number, name: string) => ({ num: id, name, stream_id: id, category_ids: [id % 3], epg: { a: 1 } });
const compact = JSON.stringify([entry(1, "One"), entry(2, "Two"), entry(3, "Three"), entry(4, "Four")]);

describe("a JSON list read in pieces", () => {
  it.each([
    ["a compact list of objects", compact],
    ["blanks between the objects", JSON.stringify([entry(1, "One"), entry(2, "Two")], null, 1)],
    ["blanks around the list", ` \r\n\t${compact} \n`],
    ["a name holding the cut", JSON.stringify([entry(1, "a},{b"), entry(2, '"},{"'), entry(3, "c")])],
    ["nested objects next to each other", '[{"a":[{"x":1},{"y":2}],"b":{"c":{}}},{"d":[{},{}]},{}]'],
    ["an empty list", "[]"],
    ["an empty list with blanks", " [ ] "],
    ["elements that are no objects", '[1,"two",null,[3],{"four":4},{"five":5}]'],
    ["an object, not a list", '{"a":[{"x":1},{"y":2}]}'],
    ["a byte order mark before the list", `\uFEFF${compact}`],
    ["a blank JSON does not allow before the list", `\u00A0${compact}`],
    ["no text", ""],
    ["blanks only", "  "],
    ["a list cut short after a complete object", compact.slice(0, compact.indexOf("},{") + 3)],
    ["a list cut short inside an object", compact.slice(0, -5)],
    ["text after the list", `${compact}x`],
    ["a second list after the list", `${compact}[]`],
    ["a comma too many", compact.replace("},{", "},,{")],
    ["duplicate keys and __proto__", '[{"name":"a","name":"b"},{"__proto__":{"x":1}},{"name":"c"}]'],
    ["non-ASCII names across the cuts", JSON.stringify([entry(1, "Ελληνικά ニュース"), entry(2, "Fußball 😀"), entry(3, "عربي")])],
    ["a byte order mark after the bracket", `[\uFEFF${compact.slice(1)}`],
  ])("gives what response.json gives for %s, in chunks and pieces of every size", (_name, text) => {
    const expected = parsed(text);
    for (const size of [1, 2, 3, 7, 64, text.length || 1]) {
      for (const pieceBytes of [1, 30, 1024]) {
        expect(readInPieces(text, size, pieceBytes), `chunks of ${size}, pieces of ${pieceBytes}`).toEqual(expected);
      }
    }
  });

  it("hands on pieces of whole elements while the body still arrives, and keeps no copy of them", () => {
    const bytes = new TextEncoder().encode(compact);
    const pieces: Piece[] = [];
    const cutter = new JsonListCutter((piece) => pieces.push(piece), 16);
    const chunks = [bytes.slice(0, 50), bytes.slice(50, 100), bytes.slice(100)];
    cutter.push(chunks[0]!);
    cutter.push(chunks[1]!);
    expect(pieces.flatMap((piece) => parsePiece(piece, false))).toEqual(JSON.parse(compact).slice(0, 1));
    // Whole chunks go out as they came; only a chunk that is cut is copied.
    expect(pieces[0]![0]!.buffer).toBe(chunks[0]!.buffer);
    cutter.push(chunks[2]!);
    const last = cutter.finish()!;
    expect([...pieces, last].flatMap((piece, i) => parsePiece(piece, i === pieces.length))).toEqual(JSON.parse(compact));
    const buffers = [...pieces, last].flat().map((chunk) => chunk.buffer);
    expect(new Set(buffers).size, "every piece owns its buffers").toBe(buffers.length);
  });

  it("shares a body that comes all at once out in pieces of about the piece size, each with a buffer of its own", () => {
    const text = JSON.stringify(Array.from({ length: 40 }, (_, i) => entry(i, `Name ${i}`)));
    const pieces: Piece[] = [];
    const cutter = new JsonListCutter((piece) => pieces.push(piece), 200);
    cutter.push(new TextEncoder().encode(text));
    const last = cutter.finish()!;
    expect(pieces.length).toBeGreaterThan(text.length / 400);
    for (const piece of pieces) expect(piece.reduce((sum, chunk) => sum + chunk.length, 0)).toBeLessThan(400);
    expect([...pieces, last].flatMap((piece, i) => parsePiece(piece, i === pieces.length))).toEqual(JSON.parse(text));
    const buffers = [...pieces, last].flat().map((chunk) => chunk.buffer);
    expect(new Set(buffers).size).toBe(buffers.length);
  });

  it("hands on what came each moment of a body that comes slowly, however few the bytes", () => {
    const bytes = new TextEncoder().encode(compact);
    const pieces: Piece[] = [];
    let clock = 0;
    const cutter = new JsonListCutter((piece) => pieces.push(piece), 1 << 20, () => clock);
    const cuts = [...compact.matchAll(/\},\{/g)].map((match) => match.index);
    cutter.push(bytes.slice(0, cuts[0]! + 3));
    expect(pieces, "no piece at once").toHaveLength(0);
    clock += 20;
    cutter.push(bytes.slice(cuts[0]! + 3, cuts[2]! + 3));
    expect(pieces.flatMap((piece) => parsePiece(piece, false))).toEqual(JSON.parse(compact).slice(0, 3));
    cutter.push(bytes.slice(cuts[2]! + 3));
    expect(pieces, "no piece again at once").toHaveLength(1);
    expect(parsePiece(cutter.finish()!, true)).toEqual(JSON.parse(compact).slice(3));
  });

  it("reads a body whose elements come with blanks between them whole, however long", () => {
    const text = JSON.stringify(Array.from({ length: 40 }, (_, i) => entry(i, `Name ${i}`)), null, 1);
    expect(readInPieces(text, 10, 16)).toEqual(parsed(text));
  });
});
