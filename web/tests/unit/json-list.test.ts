import { describe, expect, it } from "vitest";
import { JsonListReader, readJsonList } from "../../src/json-list";

/** What the reader gives for `text` handed over in pieces of `size`: the value or the error's kind. */
function readInPieces(text: string, size: number) {
  const items: unknown[] = [];
  const reader = new JsonListReader((batch) => items.push(...batch));
  for (let at = 0; at < text.length; at += size) reader.push(text.slice(at, at + size));
  try {
    const whole = reader.finish();
    return { value: whole === null ? items : whole };
  } catch (error) {
    return { error: (error as Error).name };
  }
}

function parsed(text: string) {
  try {
    return { value: JSON.parse(text) as unknown };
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
  ])("gives what JSON.parse gives for %s, in pieces of every size", (_name, text) => {
    const expected = parsed(text);
    for (const size of [1, 2, 3, 7, 64, text.length || 1]) expect(readInPieces(text, size), `pieces of ${size}`).toEqual(expected);
  });

  it("hands on complete objects while the text still arrives", () => {
    const seen: unknown[][] = [];
    const reader = new JsonListReader((batch) => seen.push(batch));
    reader.push(compact.slice(0, compact.lastIndexOf("},{") + 3));
    expect(seen.flat()).toEqual(JSON.parse(compact).slice(0, 3));
    reader.push(compact.slice(compact.lastIndexOf("},{") + 3));
    expect(reader.finish()).toBeNull();
    expect(seen.flat()).toEqual(JSON.parse(compact));
  });
});

describe("a response read as a JSON list", () => {
  /** A body whose bytes come in pieces of `size`, splitting multi-byte characters. */
  function response(text: string, size: number) {
    const bytes = new TextEncoder().encode(text);
    let at = 0;
    return new Response(
      new ReadableStream<Uint8Array>({
        pull(controller) {
          if (at >= bytes.length) return controller.close();
          controller.enqueue(bytes.slice(at, at + size));
          at += size;
        },
      }),
    );
  }

  it("decodes characters split between pieces and gives the list", async () => {
    const list = [entry(1, "Ελληνικά ニュース"), entry(2, "Fußball 😀"), entry(3, "عربي")];
    for (const size of [1, 2, 5]) {
      const items: unknown[] = [];
      expect(await readJsonList(response(JSON.stringify(list), size), (batch) => items.push(...batch))).toBeNull();
      expect(items).toEqual(list);
    }
  });

  it("reads bytes that are not UTF-8 as the replacement character, as response.json does", async () => {
    const body = new Uint8Array([...new TextEncoder().encode('[{"name":"a'), 0xff, ...new TextEncoder().encode('"},{"name":"b"}]')]);
    const items: unknown[] = [];
    const whole = await readJsonList(new Response(body), (batch) => items.push(...batch));
    expect(whole ?? items).toEqual(await new Response(body).json());
  });

  it("answers the value of a body that is no list, and fails on one that is not JSON", async () => {
    await expect(readJsonList(response('{"a":1}', 3), () => {})).resolves.toEqual({ a: 1 });
    await expect(readJsonList(response("<html>", 3), () => {})).rejects.toThrow(SyntaxError);
    await expect(readJsonList(new Response(null), () => {})).rejects.toThrow(SyntaxError);
  });
});
