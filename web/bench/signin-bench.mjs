// Sign-in to a usable channel select with large channel lists, in headless Chromium against
// the built page. The panel's answers are prepared in the page before the clock starts, in two
// forms: as a body whose bytes are all there at once (timed from pressing Sign in: the page's
// reading and parsing of the JSON body, filtering, session, channel select and the first frame
// that shows it), and as a body that arrives in 64 KiB pieces, one per task (timed from its
// last piece: what is left to do once the last byte is in, as the page reads the list while it
// arrives).
// Run: node bench/signin-bench.mjs   (goal: under 300 ms at 100,000 channels)
import { mkdtempSync, readFileSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { extname, join } from "node:path";
import { chromium } from "playwright-core";
import { build } from "vite";

const SIZES = [10_000, 100_000];
const RUNS = 7;
const APP = "https://app.test";

const root = mkdtempSync(join(tmpdir(), "dp-bench-"));
const dist = join(root, "dist");
await build({ root: new URL("..", import.meta.url).pathname, logLevel: "warn", build: { outDir: dist, emptyOutDir: true } });

const browser = await chromium.launch({
  executablePath: "/usr/bin/chromium",
  headless: true,
  args: ["--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run", "--disable-background-networking", "--disable-component-update", "--disable-sync"],
});

function inPageWorld({ count, pieces }) {
  // A panel answer with varied names and ids, held as text like a received body.
  const channels = [];
  for (let i = 0; i < count; i++) channels.push({ num: i + 1, name: `Channel ${i} — Sports <HD> ${i % 97}`, stream_id: 1000 + i, stream_icon: "", category_id: String(i % 40) });
  const values = {
    get_live_streams: channels,
    "": { user_info: { auth: 1, max_connections: "2", active_cons: "0" } },
  };
  const bodies = Object.fromEntries(Object.entries(values).map(([k, v]) => [k, JSON.stringify(v)]));
  const realFetch = window.fetch.bind(window);
  window.fetch = async (input, init) => {
    const url = new URL(String(input));
    if (url.origin !== "https://panel.example.net") return realFetch(input, init);
    const action = url.searchParams.get("action") ?? "";
    const headers = { "Content-Type": "application/json" };
    if (!pieces) return new Response(bodies[action], { status: 200, headers });
    const bytes = new TextEncoder().encode(bodies[action]);
    let at = 0;
    const body = new ReadableStream({
      async pull(controller) {
        await new Promise((resolve) => setTimeout(resolve, 0));
        controller.enqueue(bytes.slice(at, at + 65536));
        at += 65536;
        if (at >= bytes.length) {
          window.benchLastByte = performance.now();
          controller.close();
        }
      },
    });
    return new Response(body, { status: 200, headers });
  };
  const answers = {
    desktop_service: { custom_domain: "tv.example.com", brand_name: "Bench TV", panel_origin: "https://panel.example.net" },
    recording_status: { folder: null, active: false, message: "" },
    recording_volumes: [],
    list_recordings: [],
    check_desktop_update: null,
  };
  // The shell hands every answer over as its JSON text.
  window.webkit = { messageHandlers: { dp: { postMessage: async ({ cmd }) => JSON.stringify(answers[cmd] ?? null) } } };
  localStorage.setItem("desktop.service.v1", JSON.stringify({ tenant: "https://tv.example.com" }));
}

async function measure(count, pieces) {
  const context = await browser.newContext();
  await context.addInitScript(inPageWorld, { count, pieces });
  await context.route("**/*", async (route) => {
    const url = new URL(route.request().url());
    if (url.origin !== APP) return route.fulfill({ status: 404, body: "" });
    const path = url.pathname === "/" ? "/index.html" : url.pathname;
    try {
      const type = { ".html": "text/html", ".js": "text/javascript", ".css": "text/css" }[extname(path)];
      return route.fulfill({ status: 200, headers: { "Content-Type": type ?? "application/octet-stream" }, body: readFileSync(join(dist, path)) });
    } catch {
      return route.fulfill({ status: 404, body: "" });
    }
  });
  const page = await context.newPage();
  await page.goto(`${APP}/`);
  await page.waitForSelector("#login:not([hidden])");
  const times = [];
  for (let run = 0; run < RUNS; run++) {
    const ms = await page.evaluate(async (pieces) => {
      const watch = document.getElementById("watch");
      document.getElementById("user").value = "bench";
      document.getElementById("pass").value = "secret";
      const start = performance.now();
      document.getElementById("login").requestSubmit();
      await new Promise((resolve) => {
        const check = () => (watch.hidden ? requestAnimationFrame(check) : resolve());
        check();
      });
      // Usable: the select is in the page and a frame with it has been produced.
      await new Promise((resolve) => requestAnimationFrame(() => setTimeout(resolve, 0)));
      const elapsed = performance.now() - (pieces ? window.benchLastByte : start);
      if (!document.querySelector("#picker select, #picker input")) throw new Error("no channel select");
      document.getElementById("logout").click();
      await new Promise((resolve) => setTimeout(resolve, 0));
      return elapsed;
    }, pieces);
    times.push(ms);
  }
  await context.close();
  times.sort((a, b) => a - b);
  return { median: times[Math.floor(times.length / 2)], best: times[0], worst: times[times.length - 1] };
}

try {
  for (const pieces of [false, true]) {
    for (const count of SIZES) {
      const { median, best, worst } = await measure(count, pieces);
      console.log(
        `sign-in to channel select, ${count.toLocaleString("en")} channels, ` +
          `${pieces ? "body in 64 KiB pieces, from its last piece" : "whole body at once, from Sign in"}: median ${median.toFixed(1)} ms ` +
          `(best ${best.toFixed(1)}, worst ${worst.toFixed(1)}, ${RUNS} runs)`,
      );
    }
  }
} finally {
  await browser.close();
  rmSync(root, { recursive: true, force: true });
}
