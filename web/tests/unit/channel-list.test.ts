import { describe, expect, it } from "vitest";
import {
  type ChannelListRead,
  channelKey,
  InlinePieceReader,
  type PieceAnswer,
  type PieceReader,
  type PieceRequest,
  pieceWorker,
  readChannelList,
  WorkerPieceReader,
} from "../../src/channel-list";
import { type Channel, usableChannels } from "../../src/panel";
import { SearchKeys } from "../../src/search-keys";

/**
 * A worker in the test's own thread: messages go both ways a task later, cloned as the engine
 * clones them, the transferred buffers detached from the sender. `failing` makes it fail
 * instead of answering: at every message, or (`"once"`) at the first and then never answer
 * again, as a worker that could not start.
 */
class TestWorker {
  onmessage: ((event: { data: PieceAnswer }) => void) | null = null;
  onerror: (() => void) | null = null;
  terminated = false;
  private readonly handle = pieceWorker((answer, transfer) => {
    const copy = structuredClone(answer, { transfer });
    setTimeout(() => this.terminated || this.onmessage?.({ data: copy }));
  });

  private failedOnce = false;

  constructor(private readonly failing: boolean | "once" = false) {}

  postMessage(request: PieceRequest, transfer: Transferable[] = []): void {
    const copy = structuredClone(request, { transfer });
    setTimeout(() => {
      if (this.terminated || this.failedOnce) return;
      if (this.failing === "once") this.failedOnce = true;
      if (this.failing) this.onerror?.();
      else this.handle(copy);
    });
  }

  terminate(): void {
    this.terminated = true;
  }
}

function workerReader(count: number, failing: boolean | "once" = false) {
  const workers = Array.from({ length: count }, () => new TestWorker(failing));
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
    ["in one worker", () => workerReader(1).reader],
    ["in three workers", () => workerReader(3).reader],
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
        const read = await readChannelList(response(body, size), reader, pieceBytes);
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
      const read = await readChannelList(response(body, 5), make(), 8);
      expect(outcome(read, "\uFFFD")).toEqual(await expected(body, "\uFFFD"));
    }
  });

  it("fails on a body that is not JSON, after pieces of it were read", async () => {
    const body = `${JSON.stringify(list).slice(0, -1)},{"name":"x"`;
    for (const [, make] of readers) {
      await expect(readChannelList(response(body, 100), make(), 500)).rejects.toThrow(SyntaxError);
    }
    await expect(readChannelList(response("<html>", 3), new InlinePieceReader())).rejects.toThrow(SyntaxError);
    await expect(readChannelList(new Response(null), new InlinePieceReader())).rejects.toThrow(SyntaxError);
  });

  it("fails when a worker fails on a body that must be read whole", async () => {
    // The pieces that went to the failed worker cannot come back for the whole read; a worker
    // that fails once and then answers nothing must not leave the sign-in waiting.
    for (const failing of [true, "once"] as const) {
      const { reader } = workerReader(2, failing);
      await expect(readChannelList(response(JSON.stringify(list), 100), reader, 500)).rejects.toThrow();
    }
  });

  it("stops when the body's reading is aborted midway", async () => {
    const abort = new AbortController();
    const { reader, workers } = workerReader(2);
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
    await expect(readChannelList(new Response(stream), reader, 1000)).rejects.toThrow("aborted");
    reader.close();
    expect(workers.every((worker) => worker.terminated)).toBe(true);
  });
});
