import { describe, expect, it } from "vitest";
import { CSP, type FakePanel, flowWorlds, isHidden, SERVICE, signIn, text, until, type World } from "./harness";

const open = flowWorlds();
let world: World | undefined;

const FAILED = "Could not load channels. Check your credentials and the panel’s desktop access settings.";
const STORED = JSON.stringify({ tenant: SERVICE });

async function submit(world: World, user: string, pass: string) {
  const { page } = world;
  await until(async () => !(await isHidden(page, "#login")));
  await page.fill("#user", user);
  await page.fill("#pass", pass);
  await page.click("#login button[type=submit]");
}

/** Opens a world whose panel holds its channel list back until the answer operation is called. */
async function openWithHeldChannelList(): Promise<{ world: World; answer: () => void }> {
  let answer!: () => void;
  const gate = new Promise<void>((resolve) => (answer = resolve));
  const world = await open({
    stored: STORED,
    setUp: (_core, panel) =>
      panel.on("get_live_streams", async () => {
        await gate;
        return { body: [{ stream_id: 1, name: "One" }] };
      }),
  });
  return { world, answer };
}

describe("sign-in", () => {
  it("loads the channels and the account side by side and builds the channel select", async () => {
    world = await open({
      stored: STORED,
      setUp: (_core, panel) => {
        panel.channels = [
          { stream_id: "0042", name: '<img src="x" onerror="window.hacked=1">' },
          { stream_id: 7, name: "Seven" },
          { stream_id: "7b", name: "Dropped" },
          null,
        ];
      },
    });
    const { page, panel } = world;
    await signIn(world, "a b", "p&ss");
    expect(panel.calls.map((c) => c.action)).toEqual(["get_live_streams", ""]);
    for (const call of panel.calls) {
      expect(call.url.startsWith("https://panel.example.net/player_api.php?username=a+b&password=p%26ss")).toBe(true);
      expect(call.headers.cookie).toBeUndefined();
      expect(call.headers.referer).toBeUndefined();
    }
    expect(await page.inputValue("#pass")).toBe("");
    expect(await page.inputValue("#user")).toBe("a b");
    expect(await isHidden(page, "#login")).toBe(true);
    expect(await text(page, "#status")).toBe("");
    expect(await text(page, "#picker label")).toContain("Live channel");
    const options = await page.$$eval("#picker option", (os) => os.map((o) => [(o as HTMLOptionElement).value, o.textContent]));
    expect(options).toEqual([
      ["", "Choose a channel"],
      ["0042", '<img src="x" onerror="window.hacked=1">'],
      ["7", "Seven"],
    ]);
    expect(await page.$$eval("#picker img", (e) => e.length)).toBe(0);
    expect(await page.evaluate(() => (window as unknown as { hacked?: number }).hacked)).toBeUndefined();
    expect(await page.isEnabled("#play")).toBe(true);
  });

  it("signs in with a list long enough for the workers when no worker can start", async () => {
    // A policy that forbids workers makes each one report that it could not start; the list,
    // some MB cut into pieces as it arrives, is then read on the page's thread.
    const count = 60_000;
    world = await open({
      stored: STORED,
      csp: CSP.replace("worker-src 'self' blob:", "worker-src 'none'"),
      setUp: (_core, panel) => (panel.channels = Array.from({ length: count }, (_, i) => ({ stream_id: i + 1, name: `Channel ${i + 1}` }))),
    });
    const { page } = world;
    await signIn(world);
    expect(await text(page, "#status")).toBe("");
    const rows = await page.$eval("#picker label + div > div > div", (content) => (content as HTMLElement).getBoundingClientRect().height);
    expect(rows).toBe(count * 44);
    const blocked = world.problems.splice(0);
    expect(blocked.length).toBeGreaterThan(0);
    for (const problem of blocked) expect(problem).toMatch(/worker-src 'none'/);
  });

  it("says so when the account has no live channels", async () => {
    world = await open({ stored: STORED, setUp: (_c, panel) => (panel.channels = [{ stream_id: "x", name: "bad" }]) });
    await signIn(world);
    expect(await text(world.page, "#status")).toBe("This account has no live channels.");
    expect(await world.page.isDisabled("#play")).toBe(true);
    expect(await world.page.isDisabled("#record")).toBe(true);
  });

  const failures: Array<[string, (panel: FakePanel) => void, string?]> = [
    ["an auth of 0", (p) => (p.account = { user_info: { auth: 0 } })],
    ["an auth of \"0\"", (p) => (p.account = { user_info: { auth: "0", max_connections: "1" } })],
    ["no user_info", (p) => (p.account = { user_info: null })],
    ["an HTTP error", (p) => p.on("get_live_streams", () => ({ status: 500, body: [] }))],
    ["a redirect", (p) => p.on("", () => ({ status: 302, headers: { Location: "https://panel.example.net/x" } }))],
    ["a body that is not JSON", (p) => p.on("get_live_streams", () => ({ raw: "<html>oops</html>" }))],
    ["a channel list that is not an array", (p) => (p.channels = { error: "https://panel/secret" })],
    ["a missing CORS grant", (p) => p.on("", () => ({ headers: { "Access-Control-Allow-Origin": "https://other.example" } }))],
  ];
  it.each(failures)("fails with its sentence on %s", async (_name, setUp) => {
    world = await open({ stored: STORED, setUp: (_core, panel) => setUp(panel) });
    const { page } = world;
    await submit(world, "ann", "secret");
    await until(async () => (await text(page, "#status")) === FAILED);
    expect(await isHidden(page, "#login")).toBe(false);
    expect(await isHidden(page, "#watch")).toBe(true);
  });

  it.each([
    [".", "secret"],
    ["ann", ".."],
  ])("never sends the user name %j with the password %j", async (user, pass) => {
    world = await open({ stored: STORED });
    await submit(world, user, pass);
    await until(async () => (await text(world!.page, "#status")) === FAILED);
    expect(world.panel.calls).toEqual([]);
  });

  it("gives up after 15 seconds without an answer", async () => {
    world = await open({ stored: STORED, fakeClock: true, setUp: (_core, panel) => panel.on("", () => "hang") });
    const { page, panel } = world;
    await submit(world, "ann", "secret");
    await until(() => panel.calls.length === 2);
    await page.clock.runFor(14_900);
    expect(await text(page, "#status")).toBe("Loading channels…");
    await page.clock.runFor(200);
    await until(async () => (await text(page, "#status")) === FAILED);
  });

  it("sends one pair of requests when Sign in is pressed twice quickly", async () => {
    const { world, answer } = await openWithHeldChannelList();
    const { page, panel } = world;
    await until(async () => !(await isHidden(page, "#login")));
    await page.fill("#user", "ann");
    await page.fill("#pass", "secret");
    await page.evaluate(() => {
      const form = document.getElementById("login") as HTMLFormElement;
      form.requestSubmit();
      (document.getElementById("pass") as HTMLInputElement).value = "secret";
      form.requestSubmit();
    });
    await until(() => panel.calls.length === 2);
    expect(await text(page, "#status")).toBe("Loading channels…");
    answer();
    await until(async () => !(await isHidden(page, "#watch")));
    expect(panel.calls.map((c) => c.action)).toEqual(["get_live_streams", ""]);
  });

  it("drops a sign-in whose service was changed meanwhile, without a sentence", async () => {
    const { world, answer } = await openWithHeldChannelList();
    const { page, panel } = world;
    await submit(world, "ann", "secret");
    await until(() => panel.calls.length === 2);
    await page.click("#settings");
    await until(async () => !(await isHidden(page, "#setup")));
    // Change service aborted the requests, so a late answer finds nothing waiting for it.
    answer();
    expect(await isHidden(page, "#watch")).toBe(true);
    expect(await text(page, "#status")).toBe("");
  });

  it("sign-out ends the session, stops the recording and offers the sign-in again", async () => {
    world = await open({ stored: STORED });
    const { page, core } = world;
    await signIn(world);
    const stops = core.count("stop_recording");
    await page.click("#logout");
    await until(async () => !(await isHidden(page, "#login")));
    expect(core.count("stop_recording")).toBe(stops + 1);
    expect(await isHidden(page, "#watch")).toBe(true);
    expect(await page.$$eval("#picker *", (e) => e.length)).toBe(0);
    expect(await page.inputValue("#user")).toBe("ann");
    expect(await page.inputValue("#pass")).toBe("");
  });
});
