// The Sports Wall in a real browser: opening from the page, the keyboard through its rows and
// tiles, fullscreen of the selected tile, and closing with Escape.
import type { Page } from "playwright-core";
import { describe, expect, it } from "vitest";
import { flowWorlds, SERVICE, signIn, text, until, type World } from "./harness";

const open = flowWorlds();
let world: World | undefined;

const STORED = JSON.stringify({ tenant: SERVICE });
const WALL = "dialog.sports-wall-player";
const CHANNELS = ["Alpha", "Bravo", "Charlie", "Delta", "Echo"].map((name, i) => ({ stream_id: i + 1, name }));

async function openWall(maxConnections: string): Promise<World> {
  world = await open({
    stored: STORED,
    setUp: (_core, panel) => {
      panel.channels = CHANNELS;
      panel.account = { user_info: { auth: 1, max_connections: maxConnections, active_cons: "0" } };
    },
  });
  const w = world;
  await signIn(w);
  await until(() => w.page.isEnabled("#wall"));
  await w.page.click("#wall");
  await w.page.waitForSelector(`${WALL}[open]`);
  // Keys that reach the page behind the wall are counted here.
  await w.page.evaluate(() => {
    (window as unknown as { pageKeys: number }).pageKeys = 0;
    document.addEventListener("keydown", () => (window as unknown as { pageKeys: number }).pageKeys++);
  });
  return w;
}

/** The focused element: a tile by its channel name, or a button by its text. */
async function focused(page: Page): Promise<string> {
  return page.evaluate(() => {
    const active = document.activeElement as HTMLElement | null;
    if (!active) return "";
    if (active.classList.contains("wall-game")) return `tile ${active.querySelector("span")?.textContent ?? ""}`;
    return active.textContent ?? "";
  });
}

async function tiles(page: Page): Promise<string[]> {
  return page.$$eval(`${WALL} .wall-game`, (nodes) =>
    nodes
      .map((node) => ({ order: Number((node as HTMLElement).style.order), name: node.querySelector("span")?.textContent ?? "" }))
      .sort((a, b) => a.order - b.order)
      .map((tile) => tile.name),
  );
}

async function selected(page: Page): Promise<string> {
  return page.$eval(`${WALL} .wall-game[aria-pressed=true] span`, (span) => span.textContent ?? "");
}

describe("Sports Wall keyboard", () => {
  it("walks the rows and the grid with the arrow keys, and no key reaches the page", async () => {
    const { page } = await openWall("4");
    const streams = new Set<string>();
    page.on("request", (request) => {
      const path = new URL(request.url()).pathname;
      if (path.startsWith("/live/")) streams.add(path);
    });
    expect(await tiles(page)).toEqual(["Alpha"]);
    await page.focus(`${WALL} .wall-game`);
    await page.keyboard.press("ArrowUp");
    expect(await focused(page)).toBe("Single");
    await page.keyboard.press("ArrowLeft");
    expect(await focused(page)).toBe("Single");
    await page.keyboard.press("ArrowRight");
    await page.keyboard.press("ArrowRight");
    expect(await focused(page)).toBe("4-Up Quad View");
    await page.keyboard.press("Enter");
    expect(await tiles(page)).toEqual(["Alpha", "Bravo", "Charlie", "Delta"]);
    // Each new tile asks for its channel's HLS form through its own player.
    await until(() => ["2", "3", "4"].every((id) => streams.has(`/live/ann/secret/${id}.m3u8`)));

    await page.keyboard.press("ArrowDown");
    expect(await focused(page)).toBe("tile Alpha");
    await page.keyboard.press("ArrowRight");
    expect(await focused(page)).toBe("tile Bravo");
    await page.keyboard.press("ArrowDown");
    expect(await focused(page)).toBe("tile Delta");
    await page.keyboard.press("ArrowLeft");
    expect(await focused(page)).toBe("tile Charlie");
    expect(await selected(page)).toBe("Alpha");
    await page.keyboard.press("Enter");
    expect(await selected(page)).toBe("Charlie");
    // Every wall channel is on screen, so the empty bottom row takes no focus.
    await page.keyboard.press("ArrowDown");
    expect(await focused(page)).toBe("tile Charlie");

    // Back to two tiles: the selected third channel takes the last slot.
    await page.keyboard.press("ArrowUp");
    expect(await focused(page)).toBe("tile Alpha");
    await page.keyboard.press("ArrowUp");
    expect(await focused(page)).toBe("4-Up Quad View");
    await page.keyboard.press("ArrowLeft");
    await page.keyboard.press("Space");
    expect(await tiles(page)).toEqual(["Alpha", "Charlie"]);
    expect(await page.$eval(`${WALL} .wall-games`, (grid) => grid.getAttribute("data-size"))).toBe("2");
    // Two tiles side by side in the two-column grid.
    const boxes = await page.$$eval(`${WALL} .wall-game`, (nodes) => nodes.map((n) => n.getBoundingClientRect().top));
    expect(new Set(boxes).size).toBe(1);

    expect(await page.evaluate(() => (window as unknown as { pageKeys: number }).pageKeys)).toBe(0);
  });

  it("skips the layouts above the plan and offers the other channels below a single tile", async () => {
    const { page } = await openWall("1");
    expect(await text(page, `${WALL} p[role=status]`)).toBe("1-stream plan: tap any game to switch instantly");
    await page.focus(`${WALL} button:text-is("Single")`);
    await page.keyboard.press("ArrowRight");
    expect(await focused(page)).toBe("Fullscreen");
    await page.keyboard.press("ArrowDown");
    expect(await focused(page)).toBe("tile Alpha");
    await page.keyboard.press("ArrowRight");
    expect(await focused(page)).toBe("Bravo");
    await page.keyboard.press("ArrowRight");
    await page.keyboard.press("Enter");
    expect(await tiles(page)).toEqual(["Charlie"]);
    expect(await focused(page)).toBe("tile Charlie");
  });

  it("toggles fullscreen of the selected tile with f, and Escape closes the wall once", async () => {
    const w = await openWall("4");
    const { page } = w;
    await page.focus(`${WALL} .wall-game`);
    await page.keyboard.press("f");
    await until(() => page.evaluate(() => document.fullscreenElement?.classList.contains("wall-game") === true));
    await page.keyboard.press("f");
    await until(() => page.evaluate(() => document.fullscreenElement === null));
    await page.keyboard.press("Escape");
    await until(async () => (await page.$(WALL)) === null);
    expect(await page.isEnabled("#wall")).toBe(true);
    expect(await page.evaluate(() => (window as unknown as { pageKeys: number }).pageKeys)).toBe(0);
  });
});
