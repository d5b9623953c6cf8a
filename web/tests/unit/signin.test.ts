import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { usableChannels } from "../../src/panel";
import { signIn } from "../../src/signin";
import { settle } from "./fake-media";
import { FakePieceWorker, until, type WorkerFault } from "./fake-workers";
import { testPage } from "./page-fixture";

vi.mock("../../src/bridge", () => ({
  invoke: async () => null,
  localFileUrl: (path: string) => `dp-file://localhost${path}`,
}));

const FAILED = "Could not load channels. Check your credentials and the panel’s desktop access settings.";

type Request = "channels" | "account";

/** The two sign-in requests as the fake panel sees them; each waits until the test answers it. */
function panel() {
  const pending = new Map<Request, { signal: AbortSignal; answer: (response: Response) => void }>();
  vi.stubGlobal("fetch", (url: string, init: RequestInit) => {
    const kind: Request = new URL(url).searchParams.get("action") === "get_live_streams" ? "channels" : "account";
    const signal = init.signal!;
    return new Promise<Response>((resolve, reject) => {
      signal.addEventListener("abort", () => reject(signal.reason), { once: true });
      pending.set(kind, { signal, answer: resolve });
    });
  });
  return pending;
}

const answers: Record<Request, unknown> = {
  channels: [{ stream_id: 1, name: "One" }],
  account: { user_info: { max_connections: "2", active_cons: "0" } },
};

function setUp() {
  const page = testPage();
  page.el.user.value = "ann";
  page.el.pass.value = "secret";
  return page;
}

beforeEach(() => vi.useFakeTimers({ toFake: ["setTimeout", "clearTimeout"] }));
afterEach(() => {
  vi.useRealTimers();
  vi.unstubAllGlobals();
});

describe("sign-in", () => {
  it.each<[Request, Request]>([
    ["channels", "account"],
    ["account", "channels"],
  ])("when the %s request fails, the %s request is left running until the 15 s limit and its answer is ignored", async (failing, left) => {
    const requests = panel();
    const page = setUp();
    const run = signIn(page);
    await settle();
    requests.get(failing)!.answer(new Response("", { status: 500 }));
    await run;
    expect(page.el.status.textContent).toBe(FAILED);
    expect(page.signInAbort).toBeUndefined();

    const leftover = requests.get(left)!;
    vi.advanceTimersByTime(14_999);
    expect(leftover.signal.aborted).toBe(false);
    vi.advanceTimersByTime(1);
    expect(leftover.signal.aborted).toBe(true);
    await settle();
    expect(vi.getTimerCount()).toBe(0);
    expect(page.currentSession).toBeUndefined();
    expect(page.el.status.textContent).toBe(FAILED);
  });

  it("ignores the late answer of a request left running after the other failed", async () => {
    const requests = panel();
    const page = setUp();
    const run = signIn(page);
    await settle();
    requests.get("channels")!.answer(new Response("", { status: 500 }));
    await run;
    requests.get("account")!.answer(new Response(JSON.stringify(answers.account), { status: 200 }));
    await settle();
    expect(page.currentSession).toBeUndefined();
    expect(page.el.watch.hidden).toBe(true);
    expect(page.el.status.textContent).toBe(FAILED);
    expect(vi.getTimerCount()).toBe(0);
  });

  it("ending the session during the sign-in aborts both requests and shows nothing", async () => {
    const requests = panel();
    const page = setUp();
    const run = signIn(page);
    await settle();
    expect(page.el.status.textContent).toBe("Loading channels…");
    page.endSession();
    await run;
    expect([...requests.values()].map((r) => r.signal.aborted)).toEqual([true, true]);
    expect(page.el.status.textContent).toBe("Loading channels…");
    expect(page.currentSession).toBeUndefined();
    expect(vi.getTimerCount()).toBe(0);
  });

  it("signs in when both answer in time", async () => {
    const requests = panel();
    const page = setUp();
    const run = signIn(page);
    await settle();
    for (const kind of ["channels", "account"] as const) {
      requests.get(kind)!.answer(new Response(JSON.stringify(answers[kind]), { status: 200 }));
    }
    await run;
    expect(page.currentSession?.channels).toEqual([{ id: "1", name: "One" }]);
    expect(page.el.watch.hidden).toBe(false);
    expect(page.el.status.textContent).toBe("");
    expect(vi.getTimerCount()).toBe(0);
  });
});

const entries = (from: number, count: number, name = (i: number) => `Channel ${i}`) =>
  Array.from({ length: count }, (_, i) => JSON.stringify({ stream_id: from + i, name: name(from + i) }));
/** A channel list of a few MB: its body is cut into pieces, which go to the workers. */
const bigList = `[${entries(1, 60_000).join(",")}]`;
/** Every cut the reader finds lies inside a name, so no piece holds whole entries. */
const cutsInNames = `[${entries(1, 60_000, (i) => `Channel ${i}},{`).join(", ")}]`;
/** Pieces go out at its start, then it has more than 4 MB without a cut, so it is read whole. */
const uncutEnd = `[${entries(1, 60_000).join(",")},${entries(60_001, 130_000).join(", ")}]`;

/**
 * A body of `text` in chunks of 64 KiB, all but the last at once; the last comes when `last` is
 * called. It comes from the test and does not stop when the request is aborted, so only the
 * read itself can end its wait for it.
 */
function streamedBody(text: string): { response: Response; last: () => void; waiting: () => boolean } {
  const bytes = new TextEncoder().encode(text);
  const size = 65_536;
  const tail = Math.floor((bytes.length - 1) / size) * size;
  let release!: () => void;
  const released = new Promise<void>((resolve) => (release = resolve));
  let at = 0;
  let held = false;
  const body = new ReadableStream<Uint8Array>({
    async pull(controller) {
      held = at === tail;
      if (held) await released;
      held = false;
      if (at >= bytes.length) return controller.close();
      controller.enqueue(bytes.slice(at, at + size));
      at += size;
    },
  });
  return { response: new Response(body, { status: 200 }), last: release, waiting: () => held || at >= bytes.length };
}

describe("sign-in with the channel list read in workers", () => {
  /** The workers the sign-in makes, with the faults given for them in turn. */
  function workers(faults: WorkerFault[]): FakePieceWorker[] {
    const made: FakePieceWorker[] = [];
    vi.spyOn(navigator, "hardwareConcurrency", "get").mockReturnValue(faults.length + 1);
    vi.stubGlobal(
      "Worker",
      class {
        constructor() {
          const worker = new FakePieceWorker(faults[made.length] ?? "none");
          made.push(worker);
          return worker;
        }
      },
    );
    return made;
  }

  afterEach(() => vi.restoreAllMocks());

  it.each<[string, "signs in" | "fails at the limit", WorkerFault[], "whole" | "after the limit", string]>([
    ["its worker fails at start, before any piece", "signs in", ["start"], "whole", bigList],
    ["one of two workers fails at start", "signs in", ["start", "none"], "whole", bigList],
    ["its worker fails midway, at its second piece", "signs in", [2], "whole", bigList],
    ["its worker never answers", "fails at the limit", ["hang"], "whole", bigList],
    // The page reads the body whole from its own copies, so answers it will not use are not awaited.
    ["a piece holds no whole entries and the other worker never answers", "signs in", ["none", "hang"], "whole", cutsInNames],
    ["the list's end is read whole and its worker never answers", "signs in", ["hang"], "whole", uncutEnd],
    ["the body ends after the limit", "fails at the limit", ["none"], "after the limit", bigList],
    ["the body ends after the limit and the worker failed at start", "fails at the limit", ["start"], "after the limit", bigList],
  ])("when %s, the sign-in %s", { timeout: 60_000 }, async (_name, outcome, faults, body, text) => {
    const made = workers(faults);
    const requests = panel();
    const page = setUp();
    const run = signIn(page);
    // A worker that cannot start says so before the body comes.
    await until(() => made.every((worker, i) => faults[i] !== "start" || worker.reported));
    const list = streamedBody(text);
    requests.get("account")!.answer(new Response(JSON.stringify(answers.account), { status: 200 }));
    requests.get("channels")!.answer(list.response);
    if (body === "whole") list.last();

    if (outcome === "signs in") {
      await until(() => page.signInAbort === undefined);
      await run;
      expect(page.currentSession!.channels).toEqual(usableChannels(JSON.parse(text)));
      expect(page.el.watch.hidden).toBe(false);
      expect(page.el.status.textContent).toBe("");
      // Pieces went to the workers that could take them, none to one known to have failed.
      expect(made.map((worker) => worker.sent > 0)).toEqual(faults.map((fault) => fault !== "start"));
    } else {
      // The read waits on the body or on the workers when the limit passes.
      await until(() => list.waiting() && made.every((worker, i) => faults[i] !== "hang" || worker.sent > 0));
      vi.advanceTimersByTime(14_999);
      await settle();
      expect(page.el.status.textContent).toBe("Loading channels…");
      vi.advanceTimersByTime(1);
      await until(() => page.el.status.textContent === FAILED);
      await run;
      expect(page.currentSession).toBeUndefined();
      expect(page.el.watch.hidden).toBe(true);
      // A body that ends late changes nothing.
      list.last();
      await settle();
      expect(page.currentSession).toBeUndefined();
      expect(page.el.status.textContent).toBe(FAILED);
    }
    expect(page.signInAbort).toBeUndefined();
    expect(made.every((worker) => worker.terminated)).toBe(true);
    expect(vi.getTimerCount()).toBe(0);

    if (outcome === "fails at the limit") {
      // The next submit is taken: it sends its own pair of requests and signs in.
      const again = panel();
      page.el.pass.value = "secret";
      const retry = signIn(page);
      await settle();
      expect(page.el.status.textContent).toBe("Loading channels…");
      for (const kind of ["channels", "account"] as const) {
        again.get(kind)!.answer(new Response(JSON.stringify(answers[kind]), { status: 200 }));
      }
      await retry;
      expect(page.currentSession?.channels).toEqual([{ id: "1", name: "One" }]);
    }
  });
});
