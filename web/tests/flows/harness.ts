// A headless Chromium with the built page on its own https origin, a fake core behind the
// command bridge and a fake IPTV panel, both answered from the test through request routes.
import { readFileSync } from "node:fs";
import { extname, join, normalize } from "node:path";
import { type Browser, chromium, type Page, type Route } from "playwright-core";
import { afterAll, afterEach, beforeAll, expect, inject } from "vitest";

export const APP = "https://app.test";
export const SERVICE = "https://tv.example.com";
export const PANEL = "https://panel.example.net";

// The page's content security policy as the program serves it (dp-file: is the shell's local
// file protocol), so that a blocked inline script, style or source shows up here as well.
export const CSP =
  "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' https: data:; " +
  "connect-src 'self' https: dp-file:; media-src 'self' https: blob: dp-file:; worker-src 'self' blob:; object-src 'none'; " +
  "frame-src 'none'; form-action 'none'; base-uri 'none'";

const BROWSER_FLAGS = [
  "--no-sandbox",
  "--disable-gpu",
  "--disable-quic",
  "--no-first-run",
  "--disable-background-networking",
  "--disable-component-update",
  "--disable-sync",
];

export async function launchBrowser(): Promise<Browser> {
  // Playwright starts Chromium headless with a new, empty profile of its own.
  return chromium.launch({ executablePath: "/usr/bin/chromium", headless: true, args: BROWSER_FLAGS });
}

export class Rejection {
  constructor(readonly sentence: unknown) {}
}

type Answer = (args: Record<string, unknown>) => unknown;

export interface Call {
  cmd: string;
  args: Record<string, unknown>;
}

/** The fake core: each command answers from a table the test may change. */
export class FakeCore {
  readonly calls: Call[] = [];
  status = { folder: null as string | null, active: false, message: "" };
  library: unknown[] = [];
  private answers = new Map<string, Answer>();

  constructor() {
    this.on("recording_status", () => ({ ...this.status }));
    this.on("recording_volumes", () => []);
    this.on("list_recordings", () => this.library);
    this.on("check_desktop_update", () => null);
    this.on("open_native_player", () => null);
    this.on("stop_recording", () => null);
    this.on("start_recording", () => null);
    this.on("desktop_service", (args) => ({
      custom_domain: new URL(String(args.origin)).hostname,
      brand_name: "Sports TV",
      logo_url: null,
      accent_color: null,
      panel_origin: PANEL,
    }));
  }

  on(cmd: string, answer: Answer): void {
    this.answers.set(cmd, answer);
  }

  /** Holds the answers of `cmd` until released, in order. */
  hold(cmd: string): { release(): void; readonly waiting: number } {
    const previous = this.answers.get(cmd) ?? (() => null);
    const waiting: Array<() => void> = [];
    this.on(cmd, (args) => new Promise((resolve) => waiting.push(() => resolve(previous(args)))));
    return {
      release: () => {
        this.on(cmd, previous);
        for (const go of waiting.splice(0)) go();
      },
      get waiting() {
        return waiting.length;
      },
    };
  }

  commands(): string[] {
    return this.calls.map((c) => c.cmd);
  }

  count(cmd: string): number {
    return this.calls.filter((c) => c.cmd === cmd).length;
  }

  async answer(cmd: string, args: Record<string, unknown>): Promise<{ ok: boolean; value?: unknown; error?: unknown }> {
    this.calls.push({ cmd, args });
    const answer = this.answers.get(cmd);
    if (!answer) return { ok: false, error: `Unknown command ${cmd}` };
    try {
      const value = await answer(args);
      if (value instanceof Rejection) return { ok: false, error: value.sentence };
      return { ok: true, value: value === undefined ? null : value };
    } catch (error) {
      if (error instanceof Rejection) return { ok: false, error: error.sentence };
      throw error;
    }
  }
}

export interface PanelReply {
  status?: number;
  body?: unknown;
  raw?: string;
  headers?: Record<string, string>;
}

export interface PanelCall {
  action: string;
  query: URLSearchParams;
  url: string;
  headers: Record<string, string>;
}

/** The fake panel: answers by action ("" for the account request). */
export class FakePanel {
  readonly calls: PanelCall[] = [];
  channels: unknown = [
    { stream_id: 1, name: "One" },
    { stream_id: 2, name: "Two" },
    { stream_id: 3, name: "Three" },
  ];
  account: unknown = { user_info: { auth: 1, max_connections: "2", active_cons: "0" } };
  epg: unknown = { epg_listings: [] };
  private replies = new Map<string, (call: PanelCall) => PanelReply | Promise<PanelReply> | "hang">();

  on(action: string, reply: (call: PanelCall) => PanelReply | Promise<PanelReply> | "hang"): void {
    this.replies.set(action, reply);
  }

  count(action: string): number {
    return this.calls.filter((c) => c.action === action).length;
  }

  async route(route: Route): Promise<void> {
    const request = route.request();
    const url = new URL(request.url());
    // Streams are never answered: a player keeps waiting for data, as on a slow panel.
    if (url.pathname.startsWith("/live/")) return;
    if (url.pathname !== "/player_api.php") return route.fulfill({ status: 404, body: "" });
    const call: PanelCall = {
      action: url.searchParams.get("action") ?? "",
      query: url.searchParams,
      url: request.url(),
      headers: await request.allHeaders(),
    };
    this.calls.push(call);
    const custom = this.replies.get(call.action);
    const reply = custom
      ? await custom(call)
      : {
          body:
            call.action === "get_live_streams" ? this.channels : call.action === "get_short_epg" ? this.epg : this.account,
        };
    if (reply === "hang") return; // never answered: the page's time limit must end it
    await route.fulfill({
      status: reply.status ?? 200,
      headers: { "Access-Control-Allow-Origin": "*", "Content-Type": "application/json", ...reply.headers },
      body: reply.raw ?? JSON.stringify(reply.body ?? null),
    });
  }
}

const TYPES: Record<string, string> = { ".html": "text/html", ".js": "text/javascript", ".css": "text/css" };

export interface World {
  page: Page;
  core: FakeCore;
  panel: FakePanel;
  /** Requests for the page's own files, by path. */
  assetRequests: string[];
  /** Uncaught page errors and policy violations. */
  problems: string[];
  close(): Promise<void>;
}

export interface WorldOptions {
  stored?: string | null;
  setUp?: (core: FakeCore, panel: FakePanel) => void;
  /** Installs a fake clock: the page's timers run only when the test advances them. */
  fakeClock?: boolean;
  /** The content security policy of the page, in place of the program's. */
  csp?: string;
}

export async function openWorld(browser: Browser, options: WorldOptions = {}): Promise<World> {
  const dist = inject("dist");
  const context = await browser.newContext({ serviceWorkers: "block", ignoreHTTPSErrors: false });
  const core = new FakeCore();
  const panel = new FakePanel();
  options.setUp?.(core, panel);
  const assetRequests: string[] = [];
  const problems: string[] = [];

  await context.exposeBinding("__dpBridge", (_source, cmd: string, args: Record<string, unknown>) => core.answer(cmd, args));
  await context.addInitScript(() => {
    const bridge = (window as unknown as { __dpBridge(cmd: string, args: unknown): Promise<{ ok: boolean; value?: unknown; error?: unknown }> })
      .__dpBridge;
    (window as unknown as { webkit: unknown }).webkit = {
      messageHandlers: {
        dp: {
          postMessage: (message: { cmd: string; args: unknown }) => {
            // Bindings do not reach the test while a page unloads; the tab's session storage
            // keeps the commands sent across a reload.
            const sent = JSON.parse(sessionStorage.getItem("dp-sent") ?? "[]") as string[];
            sessionStorage.setItem("dp-sent", JSON.stringify([...sent, message.cmd]));
            // The shell hands an answer over as its JSON text.
            return bridge(message.cmd, message.args).then((reply) =>
              reply.ok ? JSON.stringify(reply.value) : Promise.reject(reply.error),
            );
          },
        },
      },
    };
  });
  if (options.stored !== undefined && options.stored !== null) {
    await context.addInitScript((value: string) => {
      if (!sessionStorage.getItem("dp-test-seeded")) {
        sessionStorage.setItem("dp-test-seeded", "1");
        localStorage.setItem("desktop.service.v1", value);
      }
    }, options.stored);
  }

  await context.route("**/*", async (route) => {
    const url = new URL(route.request().url());
    if (url.origin === APP) {
      const path = url.pathname === "/" ? "/index.html" : url.pathname;
      assetRequests.push(path);
      const file = normalize(join(dist, path));
      if (!file.startsWith(dist)) return route.fulfill({ status: 404, body: "" });
      let body: Buffer;
      try {
        body = readFileSync(file);
      } catch {
        return route.fulfill({ status: 404, body: "" });
      }
      const headers: Record<string, string> = { "Content-Type": TYPES[extname(file)] ?? "application/octet-stream" };
      if (extname(file) === ".html") headers["Content-Security-Policy"] = options.csp ?? CSP;
      return route.fulfill({ status: 200, headers, body });
    }
    if (url.origin === PANEL) return panel.route(route);
    return route.fulfill({ status: 404, headers: { "Access-Control-Allow-Origin": "*" }, body: "" });
  });

  if (options.fakeClock) await context.clock.install();
  const page = await context.newPage();
  page.on("pageerror", (error) => problems.push(`page error: ${error.message}`));
  page.on("console", (message) => {
    if (/Content Security Policy/i.test(message.text())) problems.push(`policy: ${message.text()}`);
  });
  await page.goto(`${APP}/`);
  // Installed time still flows; hold it so that only the test moves the page's timers.
  if (options.fakeClock) await page.clock.pauseAt(Date.now() + 1_000);
  return { page, core, panel, assetRequests, problems, close: () => context.close() };
}

/** Waits until `check` holds (it may throw while it does not), up to a deadline. */
/**
 * The life of a flow file's worlds: one browser for the file, and after each test every world
 * it opened is checked for page problems and closed (closed even when the check fails).
 * Answers the opener, which opens a world on that browser.
 */
export function flowWorlds(): (options?: WorldOptions) => Promise<World> {
  let browser: Browser | undefined;
  let opened: World[] = [];
  beforeAll(async () => {
    browser = await launchBrowser();
  });
  afterAll(async () => {
    await browser?.close();
  });
  afterEach(async () => {
    const worlds = opened;
    opened = [];
    try {
      for (const world of worlds) expect(world.problems).toEqual([]);
    } finally {
      await Promise.all(worlds.map((world) => world.close()));
    }
  });
  return async (options) => {
    if (!browser) throw new Error("the browser is not running");
    const world = await openWorld(browser, options);
    opened.push(world);
    return world;
  };
}

export async function until(check: () => unknown | Promise<unknown>, timeout = 20_000): Promise<void> {
  await expect.poll(async () => {
    try {
      return (await check()) !== false;
    } catch {
      return false;
    }
  }, { timeout, interval: 20 }).toBe(true);
}

export async function text(page: Page, selector: string): Promise<string> {
  return (await page.textContent(selector)) ?? "";
}

/** Every command the page sent in this tab, reloads included, in order. */
export async function sentCommands(page: Page): Promise<string[]> {
  return page.evaluate(() => JSON.parse(sessionStorage.getItem("dp-sent") ?? "[]") as string[]);
}

export async function isHidden(page: Page, selector: string): Promise<boolean> {
  return page.$eval(selector, (e) => (e as HTMLElement).hidden);
}

export async function signIn(world: World, user = "ann", pass = "secret"): Promise<void> {
  const { page } = world;
  await until(async () => !(await isHidden(page, "#login")));
  await page.fill("#user", user);
  await page.fill("#pass", pass);
  await page.click("#login button[type=submit]");
  await until(async () => !(await isHidden(page, "#watch")));
}
