// How many streams the subscription still allows, from what the panel reports and what this
// page itself holds.
import { DIGITS, textOf } from "./json-value";
import type { AccountInfo } from "./panel";

export interface ConnectionBudget {
  limit: number;
  used: number;
  external: number;
  free: number;
  replaceLive: number;
}

export const UNLIMITED = 2_147_483_647;
export function connectionLimit(maximum: unknown): number {
  const text = textOf(maximum).trim().toLowerCase();
  if (text === "0" || text === "unlimited") return UNLIMITED;
  if (DIGITS.test(text)) return Math.min(Math.max(Number(text), 1), UNLIMITED);
  return 1;
}

export function panelCount(active: unknown): number {
  const text = textOf(active);
  return DIGITS.test(text) ? Number(text) : 0;
}

export function connectionBudget(account: AccountInfo, liveCount: number, recording: boolean, floor = 0): ConnectionBudget {
  const limit = connectionLimit(account.maximum);
  const reported = panelCount(account.active);
  const own = liveCount + (recording ? 1 : 0);
  const external = own === 0 ? reported : Math.max(floor, reported - own, 0);
  const used = own + external;
  return {
    limit,
    used,
    external,
    free: Math.max(0, limit - used),
    replaceLive: Math.max(0, limit - (used - liveCount)),
  };
}
