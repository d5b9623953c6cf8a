// The channel chooser with large channel lists, in headless Chromium: building the chooser,
// one search keystroke, scrolling the list from end to end, and the memory the chooser keeps.
// The chooser module is built on its own and run on a blank page with the page's style sheet.
// Run: node bench/chooser-bench.mjs
// Goals at 100,000 channels: a keystroke under 16 ms; no frame over 16 ms while scrolling; the
// chooser's memory flat in the number of channels apart from the lower-case key texts.
import { mkdtempSync, readFileSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { chromium } from "playwright-core";
import { build } from "vite";

const SIZES = process.env.SIZES ? process.env.SIZES.split(",").map(Number) : [1_000, 10_000, 100_000];
const RUNS = 7;
const FRAME_MS = 1000 / 60;
const APP = "https://bench.test";
const here = new URL("..", import.meta.url).pathname;

const root = mkdtempSync(join(tmpdir(), "dp-chooser-bench-"));
await build({
  configFile: false, // the page's own build settings name and split its files for the program
  root: here,
  logLevel: "warn",
  build: {
    outDir: root,
    emptyOutDir: true,
    minify: true,
    lib: { entry: join(here, "src/chooser.ts"), formats: ["es"], fileName: () => "chooser.js" },
  },
});
const files = {
  "/chooser.js": ["text/javascript", readFileSync(join(root, "chooser.js"))],
  "/style.css": ["text/css", readFileSync(join(here, "src/style.css"))],
  "/": [
    "text/html",
    `<!doctype html><html lang="en"><head><meta charset="UTF-8"><link rel="stylesheet" href="/style.css"></head>
<body><main><section id="watch"><div id="picker"></div></section></main>
<script type="module">import { channelChooser } from "/chooser.js"; window.channelChooser = channelChooser;</script></body></html>`,
  ],
};

const browser = await chromium.launch({
  executablePath: "/usr/bin/chromium",
  headless: true,
  args: ["--no-sandbox", "--disable-gpu", "--no-first-run", "--disable-background-networking", "--disable-component-update", "--disable-sync"],
});

const median = (values) => [...values].sort((a, b) => a - b)[Math.floor(values.length / 2)];
const max = (values) => Math.max(...values);

/** Prepares the channel list in the page; answers nothing so that no copy stays in the test. */
function makeChannels(count) {
  const channels = [];
  for (let i = 0; i < count; i++) channels.push({ id: String(1000 + i), name: `Channel ${i} — Sports HD ${i % 97}` });
  window.benchChannels = channels;
}

/** Builds the chooser in a fresh picker; answers the milliseconds until its first frame. */
async function buildChooser() {
  const picker = document.getElementById("picker");
  window.benchTeardown?.();
  picker.replaceChildren();
  const label = document.createElement("label");
  const select = document.createElement("select");
  select.add(new Option("Choose a channel", ""));
  label.append("Live channel", select);
  picker.append(label);
  const start = performance.now();
  window.benchTeardown = window.channelChooser(select, window.benchChannels);
  const built = performance.now();
  await new Promise((resolve) => requestAnimationFrame(() => setTimeout(resolve, 0)));
  return { build: built - start, frame: performance.now() - start };
}

/** Types one more character into the search field; answers the handler's and the frame's time. */
async function keystroke(text) {
  const search = document.querySelector("#picker input[type=search]");
  const start = performance.now();
  search.value = text;
  search.dispatchEvent(new Event("input"));
  const handled = performance.now();
  await new Promise((resolve) => requestAnimationFrame(() => setTimeout(resolve, 0)));
  return { handler: handled - start, frame: performance.now() - start, rows: document.querySelector("#picker label + div > div > div").style.height };
}

/**
 * Scrolls down by `step` px per frame, `limit` frames at most or to the end; answers the frame
 * intervals and the chooser's render time per scroll event.
 */
async function scrollThrough({ step, limit }) {
  const viewport = document.querySelector("#picker label + div > div");
  viewport.scrollTop = 0;
  await new Promise((resolve) => requestAnimationFrame(() => requestAnimationFrame(resolve)));
  // Scroll events do not bubble but are captured on the way down: the document's capturing
  // listener runs before the chooser's, and a listener added now after it.
  let began = 0;
  let worstRender = 0;
  const renders = [];
  const before = () => (began = performance.now());
  const after = () => renders.push(performance.now() - began);
  document.addEventListener("scroll", before, { capture: true, passive: true });
  viewport.addEventListener("scroll", after, { passive: true });
  const intervals = [];
  let mostRows = 0;
  await new Promise((resolve) => {
    let last = 0;
    let frames = 0;
    const frame = (time) => {
      if (last) intervals.push(time - last);
      last = time;
      mostRows = Math.max(mostRows, viewport.firstElementChild.childElementCount);
      if (frames++ >= limit || viewport.scrollTop + viewport.clientHeight >= viewport.scrollHeight - 1) return resolve();
      viewport.scrollTop += step;
      requestAnimationFrame(frame);
    };
    requestAnimationFrame(frame);
  });
  document.removeEventListener("scroll", before, { capture: true });
  viewport.removeEventListener("scroll", after);
  worstRender = Math.max(...renders);
  const sorted = [...intervals].sort((a, b) => a - b);
  return {
    frames: intervals.length,
    end: viewport.scrollTop + viewport.clientHeight >= viewport.scrollHeight - 1,
    long: intervals.filter((ms) => ms > 1000 / 60 + 1).length,
    medianInterval: sorted[Math.floor(sorted.length / 2)],
    worstInterval: sorted.at(-1),
    medianRender: [...renders].sort((a, b) => a - b)[Math.floor(renders.length / 2)],
    worstRender,
    mostRows,
  };
}

async function heapUsed(cdp) {
  await cdp.send("HeapProfiler.collectGarbage");
  await cdp.send("HeapProfiler.collectGarbage");
  return (await cdp.send("Runtime.getHeapUsage")).usedSize;
}

async function measure(count) {
  const context = await browser.newContext({ viewport: { width: 1280, height: 900 } });
  await context.route("**/*", (route) => {
    const url = new URL(route.request().url());
    const file = url.origin === APP ? files[url.pathname] : undefined;
    if (!file) return route.fulfill({ status: 404, body: "" });
    return route.fulfill({ status: 200, headers: { "Content-Type": file[0] }, body: file[1] });
  });
  const page = await context.newPage();
  const cdp = await context.newCDPSession(page);
  await page.goto(`${APP}/`);
  await page.waitForFunction(() => typeof window.channelChooser === "function");
  await page.evaluate(makeChannels, count);

  // Memory: the chooser's retained heap, and the key texts alone for comparison.
  const bare = await heapUsed(cdp);
  await page.evaluate(buildChooser);
  const withChooser = await heapUsed(cdp);
  await page.evaluate(() => {
    window.benchKeys = window.benchChannels.map((c) => `${c.name} ${c.id}`.toLowerCase());
  });
  const withKeys = await heapUsed(cdp);
  await page.evaluate(() => delete window.benchKeys);
  const elements = await page.evaluate(() => document.querySelectorAll("#picker *").length);

  const builds = [];
  for (let run = 0; run < RUNS; run++) builds.push(await page.evaluate(buildChooser));

  // Keystrokes: the first letter (every channel tested, every one matches); typing on, letter by
  // letter; one letter erased (which widens the search, so every channel is tested again with
  // two terms); and the field cleared.
  const typed = "channel 4242";
  const keys = { "first letter": [], "typing on": [], "one letter erased": [], cleared: [] };
  for (let run = 0; run < RUNS; run++) {
    await page.evaluate(keystroke, "");
    keys["first letter"].push(await page.evaluate(keystroke, typed.slice(0, 1)));
    for (let end = 2; end <= typed.length; end++) keys["typing on"].push(await page.evaluate(keystroke, typed.slice(0, end)));
    keys["one letter erased"].push(await page.evaluate(keystroke, typed.slice(0, -1)));
    keys.cleared.push(await page.evaluate(keystroke, ""));
  }

  const scroll = {
    "3 rows per frame, 600 frames": await page.evaluate(scrollThrough, { step: 3 * 44, limit: 600 }),
    "end to end in 1,500 frames": await page.evaluate(scrollThrough, { step: Math.max(3 * 44, Math.ceil((count * 44) / 1500)), limit: 100_000 }),
  };

  await context.close();
  return { count, bare, withChooser, withKeys, elements, builds, keys, scroll };
}

const results = [];
for (const count of SIZES) results.push(await measure(count));
await browser.close();
rmSync(root, { recursive: true, force: true });

const ms = (value) => `${value.toFixed(2)} ms`;
const kib = (value) => `${(value / 1024).toFixed(0)} KiB`;
for (const r of results) {
  const chooser = r.withChooser - r.bare;
  const keyTexts = r.withKeys - r.withChooser;
  console.log(`\n${r.count.toLocaleString("en")} channels`);
  console.log(
    `  build: median ${ms(median(r.builds.map((b) => b.build)))}, to first frame ${ms(median(r.builds.map((b) => b.frame)))} (worst ${ms(max(r.builds.map((b) => b.frame)))})`,
  );
  for (const [name, runs] of Object.entries(r.keys)) {
    console.log(
      `  keystroke, ${name} (list ${runs.at(-1).rows}): handler median ${ms(median(runs.map((k) => k.handler)))} worst ${ms(max(runs.map((k) => k.handler)))}; to next frame median ${ms(median(runs.map((k) => k.frame)))}`,
    );
  }
  for (const [name, s] of Object.entries(r.scroll)) {
    console.log(
      `  scroll ${name}${s.end ? " (reached the end)" : ""}: ${s.frames} frames, ${s.long} longer than ${ms(FRAME_MS + 1)}, interval median ${ms(s.medianInterval)} worst ${ms(s.worstInterval)}; render median ${ms(s.medianRender)} worst ${ms(s.worstRender)}; at most ${s.mostRows} rows in the document`,
    );
  }
  console.log(
    `  memory: chooser ${kib(chooser)} (${(chooser / r.count).toFixed(1)} B per channel); key texts alone ${kib(keyTexts)} (${(keyTexts / r.count).toFixed(1)} B per channel); chooser minus key texts ${kib(chooser - keyTexts)}; ${r.elements} elements in the picker`,
  );
}
