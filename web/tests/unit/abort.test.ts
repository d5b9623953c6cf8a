import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { allWithTimeLimit } from "../../src/abort";
import { settle } from "./fake-media";

/** A request that never answers on its own and rejects when its signal aborts, as fetch does. */
function hanging(signal: AbortSignal): Promise<never> {
  return new Promise((_resolve, reject) => {
    if (signal.aborted) reject(signal.reason);
    else signal.addEventListener("abort", () => reject(signal.reason), { once: true });
  });
}

beforeEach(() => vi.useFakeTimers({ toFake: ["setTimeout", "clearTimeout"] }));
afterEach(() => vi.useRealTimers());

describe("requests side by side under one time limit", () => {
  it("answers every result in order once all have answered, and clears its timer", async () => {
    const result = allWithTimeLimit(1_000, () => [Promise.resolve(1), Promise.resolve("two")] as const);
    await expect(result).resolves.toEqual([1, "two"]);
    await settle();
    expect(vi.getTimerCount()).toBe(0);
  });

  it.each([
    ["the time limit", (_parent: AbortController) => vi.advanceTimersByTime(1_000)],
    ["the parent", (parent: AbortController) => parent.abort()],
  ])("still cuts off a request left running after the other failed, through %s", async (_name, end) => {
    const parent = new AbortController();
    let left: AbortSignal | undefined;
    const result = allWithTimeLimit(
      1_000,
      (signal) => {
        left = signal;
        return [Promise.reject(new Error("refused")), hanging(signal)];
      },
      parent.signal,
    );
    await expect(result).rejects.toThrow("refused");
    vi.advanceTimersByTime(999);
    await settle();
    expect(left!.aborted).toBe(false);
    end(parent);
    expect(left!.aborted).toBe(true);
    await settle();
    expect(vi.getTimerCount()).toBe(0);
  });

  it("aborts at once under a parent that has aborted already", async () => {
    const parent = new AbortController();
    parent.abort();
    await expect(allWithTimeLimit(1_000, (signal) => [hanging(signal)], parent.signal)).rejects.toBeDefined();
    await settle();
    expect(vi.getTimerCount()).toBe(0);
  });

  it("clears the timer when starting the requests throws", async () => {
    await expect(
      allWithTimeLimit(1_000, () => {
        throw new Error("no panel");
      }),
    ).rejects.toThrow("no panel");
    expect(vi.getTimerCount()).toBe(0);
  });
});
