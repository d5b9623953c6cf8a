import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { signIn } from "../../src/signin";
import { settle } from "./fake-media";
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
