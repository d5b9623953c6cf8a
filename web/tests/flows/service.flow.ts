import { readdirSync, readFileSync } from "node:fs";
import { join } from "node:path";

import { describe, expect, inject, it } from "vitest";
import { flowWorlds, isHidden, PANEL, Rejection, sentCommands, SERVICE, text, until, type World } from "./harness";

const open = flowWorlds();
let world: World | undefined;

const UNAVAILABLE = "This service could not be confirmed. Live TV and recording have stopped.";
const BAD_ORIGIN = "Enter the HTTPS origin supplied by your licensed player service.";

describe("build output", () => {
  it("is exactly the page, one style sheet, one script module and the two libraries", () => {
    const dist = inject("dist");
    const files = readdirSync(dist, { recursive: true, withFileTypes: true })
      .filter((e) => e.isFile())
      .map((e) => join(e.parentPath, e.name).slice(dist.length + 1))
      .sort();
    expect(files).toHaveLength(5);
    const patterns = [
      /^assets\/hls-[\w-]{8}\.js$/,
      /^assets\/index-[\w-]{8}\.css$/,
      /^assets\/index-[\w-]{8}\.js$/,
      /^assets\/mpegts-[\w-]{8}\.js$/,
      /^index\.html$/,
    ];
    // One file per pattern, whatever order the content hashes give them.
    for (const pattern of patterns) expect(files.filter((f) => pattern.test(f)), String(pattern)).toHaveLength(1);

    const html = readFileSync(join(dist, "index.html"), "utf8");
    const script = files.find((f) => /index-.*\.js$/.test(f))!;
    const style = files.find((f) => f.endsWith(".css"))!;
    const scriptTag = `<script type="module" crossorigin src="./${script}"></script>`;
    const styleTag = `<link rel="stylesheet" crossorigin href="./${style}">`;
    expect(html).toContain(scriptTag);
    expect(html).toContain(styleTag);
    expect(html.indexOf(scriptTag)).toBeLessThan(html.indexOf(styleTag));
    expect(html.match(/<script/g)).toHaveLength(1);
    expect(html).not.toMatch(/<style|\sstyle=|modulepreload|\son[a-z]+=/i);

    const main = readFileSync(join(dist, script), "utf8");
    const hls = files.find((f) => f.includes("hls-"))!.slice("assets/".length);
    const ts = files.find((f) => f.includes("mpegts-"))!.slice("assets/".length);
    expect(main).toContain(`import("./${hls}")`);
    expect(main).toContain(`import("./${ts}")`);
    expect(main).not.toContain("sourceMappingURL");
  });
});

describe("start-up", () => {
  it("without a stored service opens the maker's player first and shows the connect form", async () => {
    world = await open();
    const { page, core } = world;
    await until(() => core.count("recording_status") > 0);
    expect(core.commands().slice(0, 3)).toEqual(["open_native_player", "check_desktop_update", "recording_status"]);
    expect(await text(page, "#brand-name")).toBe("Desktop Player");
    expect(await page.title()).toBe("Desktop Player");
    expect(await isHidden(page, "#settings")).toBe(true);
    expect(await isHidden(page, "#setup")).toBe(false);
    expect(await isHidden(page, "#native-entry")).toBe(false);
    expect(await isHidden(page, "#login")).toBe(true);
    expect(await isHidden(page, "#watch")).toBe(true);
    expect(await page.$eval("#duration", (s) => (s as HTMLSelectElement).value)).toBe("");
    expect(await page.$eval("#format", (s) => (s as HTMLSelectElement).value)).toBe("hls");
    // Empty status lines take no room; a primary button shows the default accent.
    expect(await page.$eval("#status", (e) => getComputedStyle(e).display)).toBe("none");
    expect(await page.$eval("#native-entry", (e) => getComputedStyle(e).backgroundColor)).toBe("rgb(124, 226, 196)");
    // The playback libraries are not fetched before something plays.
    expect(world.assetRequests.filter((p) => /hls-|mpegts-/.test(p))).toEqual([]);
  });

  it("connects a stored origin in its canonical form before anything else", async () => {
    world = await open({ stored: JSON.stringify({ tenant: "https://TV.Example.com:443" }) });
    const { page, core } = world;
    await until(() => core.count("recording_status") > 0);
    expect(core.calls[0]).toEqual({ cmd: "desktop_service", args: { origin: SERVICE } });
    expect(core.commands().slice(0, 3)).toEqual(["desktop_service", "check_desktop_update", "recording_status"]);
    expect(core.count("open_native_player")).toBe(0);
    expect(await page.inputValue("#tenant")).toBe(SERVICE);
    await until(async () => !(await isHidden(page, "#login")));
    expect(await text(page, "#brand-name")).toBe("Sports TV");
    expect(await text(page, "#status")).toBe("");
    expect(await isHidden(page, "#setup")).toBe(true);
    expect(await isHidden(page, "#settings")).toBe(false);
  });

  it.each([
    ["http", { tenant: "http://tv.example.com" }],
    ["a path", { tenant: "https://tv.example.com/tv" }],
    ["a query", { tenant: "https://tv.example.com/?a=1" }],
    ["a fragment", { tenant: "https://tv.example.com/#x" }],
    ["credentials", { tenant: "https://u:p@tv.example.com" }],
    ["no tenant", { origin: "https://tv.example.com" }],
    ["text that is not JSON", "{tenant"],
  ])("removes a stored value with %s and opens the maker's player", async (_name, stored) => {
    world = await open({ stored: typeof stored === "string" ? stored : JSON.stringify(stored) });
    const { page, core } = world;
    await until(() => core.count("open_native_player") === 1);
    expect(core.count("desktop_service")).toBe(0);
    expect(await page.evaluate(() => localStorage.getItem("desktop.service.v1"))).toBeNull();
  });

  it("keeps a stored null and starts without a service", async () => {
    world = await open({ stored: "null" });
    await until(() => world!.core.count("open_native_player") === 1);
    expect(await world.page.evaluate(() => localStorage.getItem("desktop.service.v1"))).toBe("null");
  });
});

describe("service connection", () => {
  it("connects a typed origin with blanks, applies its branding as text and its accent", async () => {
    world = await open({
      setUp: (core) =>
        core.on("desktop_service", () => ({
          custom_domain: "tv.example.com",
          brand_name: "  Sports & <b>TV</b>  ",
          logo_url: "https://cdn.example.com/logo.png",
          accent_color: "#ABC",
          panel_origin: PANEL,
        })),
    });
    const { page, core } = world;
    await page.fill("#tenant", "  https://tv.example.com/  ");
    await page.click("#setup button[type=submit]");
    await until(() => core.count("desktop_service") === 1);
    expect(await page.evaluate(() => localStorage.getItem("desktop.service.v1"))).toBe(JSON.stringify({ tenant: SERVICE }));
    // A name with markup is replaced as a whole, never parsed.
    await until(async () => (await text(page, "#brand-name")) === "Web Player");
    expect(await page.$$eval("#brand-name *", (e) => e.length)).toBe(0);
    expect(await page.getAttribute("#brand-logo", "src")).toBe("https://cdn.example.com/logo.png");
    // The logo fails to load here, so it hides itself.
    await until(() => isHidden(page, "#brand-logo"));
    expect(await page.$eval("#native-entry", (e) => getComputedStyle(e).getPropertyValue("--brand-accent"))).toBe("#ABC");
    expect(await page.$eval("#login button", (e) => getComputedStyle(e).backgroundColor)).toBe("rgb(170, 187, 204)");
  });

  it("refuses a typed origin with a path and keeps the text", async () => {
    world = await open();
    const { page, core } = world;
    await page.fill("#tenant", "https://tv.example.com/watch");
    await page.click("#setup button[type=submit]");
    await until(async () => (await text(page, "#status")) === BAD_ORIGIN);
    expect(await page.inputValue("#tenant")).toBe("https://tv.example.com/watch");
    expect(core.count("desktop_service")).toBe(0);
    expect(await isHidden(page, "#setup")).toBe(false);
  });

  it.each([
    ["a rejected lookup", () => new Rejection("The maker's directory at https://maker.example answered 500.")],
    ["a panel on the service host", () => ({ custom_domain: "tv.example.com", brand_name: "TV", panel_origin: "https://tv.example.com:8443" })],
    ["a custom domain in capitals", () => ({ custom_domain: "TV.example.com", brand_name: "TV", panel_origin: PANEL })],
    ["an empty brand name", () => ({ custom_domain: "tv.example.com", brand_name: " ", panel_origin: PANEL })],
    ["an answer that is a list", () => [1, 2]],
  ])("shows the service as unavailable after %s", async (_name, answer) => {
    world = await open({
      stored: JSON.stringify({ tenant: SERVICE }),
      setUp: (core) => core.on("desktop_service", answer),
    });
    const { page, core } = world;
    await until(async () => (await text(page, "#status")) === UNAVAILABLE);
    expect(await text(page, "#brand-name")).toBe("Service Temporarily Unavailable");
    expect(await isHidden(page, "#brand-logo")).toBe(true);
    expect(await isHidden(page, "#settings")).toBe(false);
    expect(await isHidden(page, "#setup")).toBe(true);
    expect(await isHidden(page, "#native-entry")).toBe(true);
    expect(await isHidden(page, "#login")).toBe(true);
    await until(() => core.count("stop_recording") === 1);
    expect(await page.content()).not.toContain("maker.example");
  });

  it("Change service stops recordings twice, forgets the service and offers the connected origin again", async () => {
    world = await open({ stored: JSON.stringify({ tenant: "https://TV.example.com" }) });
    const { page, core } = world;
    await until(async () => !(await isHidden(page, "#login")));
    await page.click("#settings");
    await until(async () => !(await isHidden(page, "#setup")));
    expect(core.count("stop_recording")).toBe(2);
    expect(await page.evaluate(() => localStorage.getItem("desktop.service.v1"))).toBeNull();
    expect(await text(page, "#brand-name")).toBe("Desktop Player");
    expect(await text(page, "#status")).toBe("");
    expect(await isHidden(page, "#settings")).toBe(true);
    expect(await isHidden(page, "#native-entry")).toBe(false);
    expect(await page.inputValue("#tenant")).toBe(SERVICE);

    // Connecting again makes a new lookup.
    await page.click("#setup button[type=submit]");
    await until(() => core.count("desktop_service") === 2);
    await until(async () => !(await isHidden(page, "#login")));
  });

  it("ignores a lookup that answers after Change service", async () => {
    let held!: { release(): void; readonly waiting: number };
    world = await open({
      stored: JSON.stringify({ tenant: SERVICE }),
      setUp: (core) => (held = core.hold("desktop_service")),
    });
    const { page } = world;
    await until(() => held.waiting === 1);
    expect(await text(page, "#status")).toBe("Checking service availability…");
    await page.click("#settings");
    await until(async () => !(await isHidden(page, "#setup")));
    held.release();
    // The lookup's answer reaches the page before a refresh it is asked for afterwards.
    const reads = world.core.count("recording_status");
    await page.evaluate(() => window.dispatchEvent(new Event("focus")));
    await until(() => world!.core.count("recording_status") > reads);
    expect(await text(page, "#brand-name")).toBe("Desktop Player");
    expect(await isHidden(page, "#login")).toBe(true);
    expect(await isHidden(page, "#setup")).toBe(false);
  });

  it("stops the recording when the page is left while a service is connected, and only then", async () => {
    world = await open({ stored: JSON.stringify({ tenant: SERVICE }) });
    const { page } = world;
    await until(async () => !(await isHidden(page, "#login")));
    await page.reload();
    await until(async () => (await sentCommands(page)).filter((c) => c === "desktop_service").length === 2);
    const first = await sentCommands(page);
    const reloadAt = first.lastIndexOf("desktop_service");
    expect(first.slice(0, reloadAt)).toContain("stop_recording");

    await until(async () => !(await isHidden(page, "#login")));
    await page.click("#settings");
    await until(async () => !(await isHidden(page, "#setup")));
    const before = (await sentCommands(page)).filter((c) => c === "stop_recording").length;
    await page.reload();
    await until(async () => (await sentCommands(page)).includes("open_native_player"));
    expect((await sentCommands(page)).filter((c) => c === "stop_recording").length).toBe(before);
  });

  it("shows its own sentence when the maker's player cannot open, and the button works again", async () => {
    world = await open({ setUp: (core) => core.on("open_native_player", () => new Rejection("Manifest at https://x failed.")) });
    const { page, core } = world;
    const sentence = "Could not open Zelto. Check your connection and select Open Zelto to retry.";
    await until(async () => (await text(page, "#status")) === sentence);
    expect(await page.isEnabled("#native-entry")).toBe(true);
    core.on("open_native_player", () => null);
    await page.click("#native-entry");
    await until(async () => (await text(page, "#status")) === "");
    expect(core.count("open_native_player")).toBe(2);
  });
});
