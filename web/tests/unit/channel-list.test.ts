import { describe, expect, it } from "vitest";
import {
  type ChannelListRead,
  channelKey,
  InlinePieceReader,
  type PieceReader,
  readChannelList,
  WorkerPieceReader,
} from "../../src/channel-list";
import { type Channel, usableChannels } from "../../src/panel";
import { SearchKeys } from "../../src/search-keys";
import { FakePieceWorker, type WorkerFault } from "./fake-workers";

function workerReader(faults: WorkerFault[]) {
  const workers = faults.map((fault) => new FakePieceWorker(fault));
  return { reader: new WorkerPieceReader(workers as unknown as Worker[]), workers };
}

/** A body whose bytes come in chunks of `size` (multi-byte characters split among them). */
function response(body: string | Uint8Array, size: number, signal?: AbortSignal): Response {
  const bytes = typeof body === "string" ? new TextEncoder().encode(body) : body;
  let at = 0;
  return new Response(
    new ReadableStream<Uint8Array>({
      pull(controller) {
        if (signal?.aborted) return controller.error(signal.reason);
        if (at >= bytes.length) return controller.close();
        controller.enqueue(bytes.slice(at, at + size));
        at += size;
      },
    }),
  );
}

/** The channels of a read, as the panel client gives them, and all their search matches for `term`. */
function outcome(read: ChannelListRead, term: string) {
  const channels: Channel[] = "whole" in read ? usableChannels(read.whole) : read.channels;
  const keys = new SearchKeys(channels, channelKey, "whole" in read ? undefined : read.keys);
  return { channels, matches: [...keys.matches([term])] };
}

/** The same for a body read whole at once, as the page read every body before. */
async function expected(body: string | Uint8Array<ArrayBuffer>, term: string) {
  const channels = usableChannels(await new Response(body).json());
  return { channels, matches: [...new SearchKeys(channels, channelKey).matches([term])] };
}

const entry = (id: number | string, name: unknown) => ({ num: 1, name, stream_type: "live", stream_id: id, category_ids: [1, 2] });
const names = ["News 1", "Ελληνικά ニュース", "Fußball 😀", "İstanbul", "ΟΔΟΣ", "عربي", "Line\nbreak", "<b>x</b>"];
const list = Array.from({ length: 300 }, (_, i) => entry(i % 7 === 3 ? `00${i}` : i + 1, names[i % names.length]));
const holdingCuts = list.map((item, i) => (i % 50 === 10 ? entry(i, i % 100 === 10 ? "a},{b" : '"},{"') : item));

describe("the channel list read in pieces", () => {
  const readers: [string, () => PieceReader][] = [
    ["on the page's thread", () => new InlinePieceReader()],
    ["in one worker", () => workerReader(["none"]).reader],
    ["in three workers", () => workerReader(["none", "none", "none"]).reader],
    // What a failed worker was sent, or would have been, is read on the page's thread.
    ["in workers that fail at start", () => workerReader(["start", "start"]).reader],
    ["in three workers, one failing at start", () => workerReader(["none", "start", "none"]).reader],
    ["in two workers, one failing midway", () => workerReader(["none", 2]).reader],
    ["in one worker that fails at its first piece", () => workerReader([1]).reader],
  ];

  it.each([
    ["a long list with non-ASCII names", JSON.stringify(list)],
    ["names holding the cut", JSON.stringify(holdingCuts)],
    ["unusable entries among usable ones", JSON.stringify([...list.slice(0, 50), 1, null, entry("x", "Bad"), entry(5, 5), [entry(6, "Six")], ...list.slice(50)])],
    ["a list that is no list of objects at its end", `${JSON.stringify(list).slice(0, -1)},1,[{"a":1},{"b":2}]]`],
    ["blanks between the entries", JSON.stringify(list, null, 1)],
    ["a short list", JSON.stringify(list.slice(0, 3))],
    ["an empty list", "[]"],
    ["an object instead of a list", JSON.stringify({ data: list })],
  ])("gives the channels and search matches of a whole read for %s", async (_name, body) => {
    for (const [how, make] of readers) {
      for (const [size, pieceBytes] of [
        [3, 64],
        [13, 100],
        [1000, 2000],
        [4096, 1 << 20],
      ] as const) {
        const reader = make();
        const read = await readChannelList(response(body, size), reader, { pieceBytes });
        reader.close();
        const label = `${how}, chunks of ${size}, pieces of ${pieceBytes}`;
        // A compact list of objects is read in pieces only: no whole read.
        if (body === JSON.stringify(list)) expect("whole" in read, label).toBe(false);
        if (Array.isArray(JSON.parse(body))) expect(outcome(read, "ş"), label).toEqual(await expected(body, "ş"));
        else expect(() => outcome(read, "ş"), label).toThrow();
      }
    }
  });

  it("reads bytes that are not UTF-8 as the replacement character, as response.json does", async () => {
    const encode = (text: string) => new TextEncoder().encode(text);
    const body = new Uint8Array([...encode('[{"stream_id":1,"name":"a'), 0xff, 0xe2, 0x82, ...encode('"},{"stream_id":2,"name":"b"},{"stream_id":3,"name":"c"}]')]);
    for (const [, make] of readers) {
      const read = await readChannelList(response(body, 5), make(), { pieceBytes: 8 });
      expect(outcome(read, "\uFFFD")).toEqual(await expected(body, "\uFFFD"));
    }
  });

  it("fails on a body that is not JSON, after pieces of it were read", async () => {
    const body = `${JSON.stringify(list).slice(0, -1)},{"name":"x"`;
    for (const [, make] of readers) {
      await expect(readChannelList(response(body, 100), make(), { pieceBytes: 500 })).rejects.toThrow(SyntaxError);
    }
    await expect(readChannelList(response("<html>", 3), new InlinePieceReader())).rejects.toThrow(SyntaxError);
    await expect(readChannelList(new Response(null), new InlinePieceReader())).rejects.toThrow(SyntaxError);
  });

  it("stops when the body's reading is aborted midway", async () => {
    const abort = new AbortController();
    const { reader, workers } = workerReader(["none", "none"]);
    const body = JSON.stringify(list);
    let chunks = 0;
    const stream = response(body, 200, abort.signal).body!.pipeThrough(
      new TransformStream<Uint8Array, Uint8Array>({
        transform(chunk, controller) {
          if ((chunks += 1) === 20) abort.abort(new DOMException("aborted", "AbortError"));
          controller.enqueue(chunk);
        },
      }),
    );
    await expect(readChannelList(new Response(stream), reader, { pieceBytes: 1000 })).rejects.toThrow("aborted");
    reader.close();
    expect(workers.every((worker) => worker.terminated)).toBe(true);
  });
});
