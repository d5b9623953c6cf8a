// The channel chooser's list in a real layout: row geometry, rows in view while scrolling,
// keyboard movement and search, against the built page.
import type { Page } from "playwright-core";
import { describe, expect, it } from "vitest";
import { flowWorlds, SERVICE, signIn, until, type World } from "./harness";

const open = flowWorlds();
let world: World | undefined;

const STORED = JSON.stringify({ tenant: SERVICE });
const VIEWPORT = "#picker label + div > div";

function panelChannels(count: number) {
  return Array.from({ length: count }, (_, i) => ({ stream_id: 1000 + i, name: `Channel ${i}` }));
}

async function signedIn(count: number): Promise<World> {
  world = await open({ stored: STORED, setUp: (_core, panel) => (panel.channels = panelChannels(count)) });
  await signIn(world);
  return world;
}

interface Layout {
  inner: number;
  scrollTop: number;
  contentHeight: number;
  rows: Array<{ index: number; name: string; top: number; height: number; width: number }>;
  contentWidth: number;
  innerWidth: number;
}

/** The list as laid out: each row's place relative to the content block. */
async function layout(page: Page): Promise<Layout> {
  return page.$eval(VIEWPORT, (viewport) => {
    const content = viewport.firstElementChild as HTMLElement;
    const base = content.getBoundingClientRect();
    const rows = [...content.querySelectorAll<HTMLElement>("[data-catalog-index]")].map((row) => {
      const box = row.getBoundingClientRect();
      return { index: Number(row.dataset.catalogIndex), name: row.textContent ?? "", top: box.top - base.top, height: box.height, width: box.width };
    });
    rows.sort((a, b) => a.index - b.index);
    return { inner: viewport.clientHeight, scrollTop: viewport.scrollTop, contentHeight: base.height, rows, contentWidth: base.width, innerWidth: viewport.clientWidth };
  });
}

async function focusedIndex(page: Page): Promise<number | null> {
  return page.evaluate(() => {
    const index = (document.activeElement as HTMLElement | null)?.dataset.catalogIndex;
    return index === undefined ? null : Number(index);
  });
}

describe("channel chooser", () => {
  it("keeps plain options for 40 channels", async () => {
    const w = await signedIn(40);
    expect(await w.page.$$eval("#picker select option", (options) => options.length)).toBe(41);
    expect(await w.page.$("#picker input[type=search]")).toBeNull();
  });

  it("lays out 41 channels and more as 42 px rows on a 44 px pitch, only those in view and two beyond", async () => {
    const w = await signedIn(5000);
    const { page } = w;
    expect(await page.$("#picker select")).toBeNull();
    expect(await page.getAttribute("#picker input[type=search]", "placeholder")).toBe("Search channels");
    const start = await layout(page);
    expect(start.inner).toBe(Math.min(Math.floor(0.4 * page.viewportSize()!.height), 360));
    expect(start.contentHeight).toBe(5000 * 44);
    // The rows' block fills the list's width, which its own size does not decide.
    expect(start.contentWidth).toBe(start.innerWidth);
    expect(start.innerWidth).toBeGreaterThan(100);
    const visible = Math.ceil(start.inner / 44) + 2;
    expect(start.rows.map((row) => row.index)).toEqual([...Array(visible).keys()]);
    for (const row of start.rows) {
      expect([row.top, row.height, row.width]).toEqual([row.index * 44, 42, start.contentWidth]);
      expect(row.name).toBe(`Channel ${row.index}`);
    }

    // Scrolling to the end draws the last rows and keeps the document small throughout.
    let most = 0;
    for (let top = 0; top <= 5000 * 44; top += 2_000) {
      await page.$eval(VIEWPORT, (viewport, value) => (viewport.scrollTop = value), top);
      await until(async () => {
        const now = await layout(page);
        const first = Math.max(0, Math.floor(now.scrollTop / 44) - 2);
        most = Math.max(most, now.rows.length);
        return now.rows[0]?.index === first;
      });
    }
    await page.$eval(VIEWPORT, (viewport) => (viewport.scrollTop = viewport.scrollHeight));
    await until(async () => (await layout(page)).rows.at(-1)?.index === 4999);
    const end = await layout(page);
    expect(end.scrollTop).toBe(5000 * 44 - end.inner);
    expect(end.rows[0]!.index).toBe(Math.floor(end.scrollTop / 44) - 2);
    expect(most).toBeLessThanOrEqual(Math.ceil(start.inner / 44) + 5);
  });

  it("moves with the arrow keys, scrolling the list but not the page, and chooses with Enter", async () => {
    const w = await signedIn(300);
    const { page } = w;
    const pageScroll = await page.evaluate(() => window.scrollY);
    await page.focus("#picker input[type=search]");
    await page.keyboard.press("ArrowUp");
    expect(await focusedIndex(page)).toBe(0);
    for (let i = 0; i < 12; i += 1) await page.keyboard.press("ArrowDown");
    expect(await focusedIndex(page)).toBe(12);
    const moved = await layout(page);
    // The focused row lies wholly inside the visible part of the list.
    expect(12 * 44 + 44).toBeLessThanOrEqual(moved.scrollTop + moved.inner);
    expect(12 * 44).toBeGreaterThanOrEqual(moved.scrollTop);
    expect(moved.scrollTop).toBe(13 * 44 - moved.inner);
    expect(await page.evaluate(() => window.scrollY)).toBe(pageScroll);

    for (let i = 0; i < 14; i += 1) await page.keyboard.press("ArrowUp");
    expect(await focusedIndex(page)).toBe(0);
    expect((await layout(page)).scrollTop).toBe(0);

    await page.fill("#picker input[type=search]", "99 CHANNEL");
    await until(async () => (await layout(page)).contentHeight === 3 * 44);
    expect((await layout(page)).rows.map((row) => row.name)).toEqual(["Channel 99", "Channel 199", "Channel 299"]);
    await page.keyboard.press("ArrowDown");
    await page.keyboard.press("ArrowDown");
    expect(await focusedIndex(page)).toBe(1);
    const stream = page.waitForRequest((request) => request.url().includes("/live/"));
    await page.keyboard.press("Enter");
    await until(() => page.isEnabled("#play"));
    await page.click("#play");
    expect(new URL((await stream).url()).pathname).toBe("/live/ann/secret/1199.m3u8");
  });
});
