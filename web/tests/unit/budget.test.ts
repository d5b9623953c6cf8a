import { describe, expect, it } from "vitest";
import { connectionBudget, connectionLimit, panelCount, UNLIMITED } from "../../src/budget";

describe("connection limit", () => {
  it.each([
    ["0", UNLIMITED],
    [0, UNLIMITED],
    ["unlimited", UNLIMITED],
    [" UnLimited\t", UNLIMITED],
    [" 0 ", UNLIMITED],
    ["00", 1],
    ["5", 5],
    [5, 5],
    [" 5 ", 5],
    ["5.0", 1],
    [5.5, 1],
    ["-1", 1],
    [-1, 1],
    ["", 1],
    [null, 1],
    [undefined, 1],
    [true, 1],
    [{}, 1],
    ["99999999999", UNLIMITED],
    ["1".repeat(400), UNLIMITED],
    [{ toString: 1 }, 1],
  ])("max_connections %j gives %d", (maximum, limit) => {
    expect(connectionLimit(maximum)).toBe(limit);
  });
});

describe("panel count", () => {
  it.each([
    ["2", 2],
    [2, 2],
    [" 2", 0],
    ["two", 0],
    [null, 0],
    [undefined, 0],
    [-2, 0],
    ["007", 7],
  ])("active_cons %j gives %d", (active, count) => {
    expect(panelCount(active)).toBe(count);
  });
});

describe("connection budget", () => {
  it.each([
    // [maximum, active, live, recording, floor] -> [limit, used, external, free, replaceLive]
    ["limit 2, panel 2, one view", [2, 2, 1, false, 0], [2, 2, 1, 0, 1]],
    ["limit 1, panel 0, one view", [1, 0, 1, false, 0], [1, 1, 0, 0, 1]],
    ["floor 1 kept beside one view", [5, 1, 1, false, 1], [5, 2, 1, 3, 4]],
    ["no own streams: the panel count wins over the floor", [5, 0, 0, false, 3], [5, 0, 0, 5, 5]],
    ["no own streams, panel 3", [5, 3, 0, false, 0], [5, 3, 3, 2, 2]],
    ["recording counts as own", [2, 1, 0, true, 0], [2, 1, 0, 1, 1]],
    ["recording and a wall of three", [4, 4, 3, true, 0], [4, 4, 0, 0, 3]],
    ["floor above the panel's report", [3, 0, 1, false, 2], [3, 3, 2, 0, 1]],
    ["unlimited", ["unlimited", 7, 1, true, 0], [UNLIMITED, 7, 5, UNLIMITED - 7, UNLIMITED - 6]],
    ["over the limit never goes negative", [1, 9, 0, false, 0], [1, 9, 9, 0, 0]],
  ] as const)("%s", (_name, [maximum, active, live, recording, floor], [limit, used, external, free, replaceLive]) => {
    expect(connectionBudget({ maximum, active }, live, recording, floor)).toEqual({ limit, used, external, free, replaceLive });
  });

  it("takes the floor as 0 when none is given", () => {
    expect(connectionBudget({ maximum: 3, active: 0 }, 1, false).external).toBe(0);
  });
});
