import { afterEach, describe, expect, it, vi } from "vitest";
import {
  getAccountInfo,
  getCurrentProgramme,
  getLiveStreams,
  panelRequest,
  playbackSource,
  programmeTitle,
  streamUrl,
  usableChannels,
} from "../../src/panel";

const PANEL = "https://panel.example.net";
const CREDS = { username: "ann", password: "secret" };
const b64 = (text: string) => Buffer.from(text, "utf8").toString("base64");

interface Call {
  url: string;
  init: RequestInit;
}

function stubFetch(answer: (url: string) => Response | Promise<Response>): Call[] {
  const calls: Call[] = [];
  vi.stubGlobal("fetch", async (url: string, init: RequestInit) => {
    calls.push({ url, init });
    return answer(url);
  });
  return calls;
}

const json = (value: unknown, status = 200) =>
  new Response(JSON.stringify(value), { status, headers: { "Content-Type": "application/json" } });

afterEach(() => {
  vi.unstubAllGlobals();
});

describe("panel request", () => {
  it("sends one GET without credentials, cache, referrer or redirects, keys in order", async () => {
    const calls = stubFetch(() => json({ ok: true }));
    const signal = new AbortController().signal;
    await panelRequest(PANEL, { username: "a b/ü+", password: "p&q=r" }, signal, "get_short_epg", [
      ["stream_id", "12"],
      ["limit", "3"],
    ]);
    expect(calls).toHaveLength(1);
    expect(calls[0]!.url).toBe(
      "https://panel.example.net/player_api.php?username=a+b%2F%C3%BC%2B&password=p%26q%3Dr&action=get_short_epg&stream_id=12&limit=3",
    );
    expect(calls[0]!.init).toMatchObject({
      method: "GET",
      credentials: "omit",
      cache: "no-store",
      redirect: "error",
      referrerPolicy: "no-referrer",
      signal,
    });
    expect(calls[0]!.init.headers).toBeUndefined();
  });

  it("leaves * - . _ as they are and sends no action key without an action", async () => {
    const calls = stubFetch(() => json({}));
    await panelRequest(PANEL, { username: "a*-._~'", password: "x" }, new AbortController().signal);
    expect(calls[0]!.url).toBe("https://panel.example.net/player_api.php?username=a*-._%7E%27&password=x");
  });

  it.each([
    ["", "p"],
    ["u", ""],
    [".", "p"],
    ["u", ".."],
  ])("never sends the user name %j with the password %j", async (username, password) => {
    const calls = stubFetch(() => json({}));
    await expect(panelRequest(PANEL, { username, password }, new AbortController().signal)).rejects.toThrow();
    expect(calls).toHaveLength(0);
  });

  it.each([
    ["status 302", () => new Response("", { status: 302 })],
    ["status 404", () => json({ user_info: {} }, 404)],
    ["status 500", () => json({}, 500)],
    ["a body that is not JSON", () => new Response("<html>", { status: 200 })],
    ["a network error", () => Promise.reject(new TypeError("Failed to fetch"))],
  ])("fails on %s", async (_name, answer) => {
    stubFetch(answer);
    await expect(panelRequest(PANEL, CREDS, new AbortController().signal)).rejects.toBeDefined();
  });
});

describe("account", () => {
  it.each([
    [{ user_info: { auth: 1, max_connections: "2", active_cons: 1 } }, { maximum: "2", active: 1 }],
    [{ user_info: { max_connections: 3 } }, { maximum: 3, active: undefined }],
    [{ user_info: { auth: "1" } }, { maximum: undefined, active: undefined }],
  ])("reads %j", async (body, info) => {
    stubFetch(() => json(body));
    await expect(getAccountInfo(PANEL, CREDS, new AbortController().signal)).resolves.toEqual(info);
  });

  it.each([{ user_info: { auth: 0 } }, { user_info: { auth: "0" } }, { user_info: null }, { user_info: 0 }, { user_info: "" }, {}, null, [], 5])(
    "refuses %j",
    async (body) => {
      stubFetch(() => json(body));
      await expect(getAccountInfo(PANEL, CREDS, new AbortController().signal)).rejects.toBeDefined();
    },
  );
});

describe("channel list", () => {
  it("keeps entries with digit ids and string names, in order, duplicates included", () => {
    expect(
      usableChannels([
        { stream_id: 12, name: "One" },
        { stream_id: "0042", name: "<img src=x onerror=alert(1)>" },
        { stream_id: "12a", name: "Dropped" },
        { stream_id: -3, name: "Dropped" },
        { stream_id: 1.5, name: "Dropped" },
        { name: "Dropped" },
        { stream_id: 7, name: 7 },
        null,
        "text",
        12,
        { stream_id: 12, name: "One again" },
        { stream_id: "", name: "Dropped" },
        { stream_id: { toString: 5 }, name: "Dropped" },
      ]),
    ).toEqual([
      { id: "12", name: "One" },
      { id: "0042", name: "<img src=x onerror=alert(1)>" },
      { id: "12", name: "One again" },
    ]);
  });

  it.each([{}, null, "[]", { data: [] }])("fails on a list that is not an array: %j", (body) => {
    expect(() => usableChannels(body)).toThrow();
  });

  it("asks with the action get_live_streams", async () => {
    const calls = stubFetch(() => json([{ stream_id: 1, name: "A" }]));
    await expect(getLiveStreams(PANEL, CREDS, new AbortController().signal)).resolves.toEqual([{ id: "1", name: "A" }]);
    expect(new URL(calls[0]!.url).searchParams.get("action")).toBe("get_live_streams");
  });
});

describe("current programme", () => {
  const now = 1_700_000_000.5;
  const listing = (over: Record<string, unknown>) => ({
    start_timestamp: now - 60,
    stop_timestamp: now + 60,
    title: b64("News"),
    ...over,
  });

  it.each([
    ["a current listing", [listing({})], "News"],
    ["numeric texts", [listing({ start_timestamp: String(now - 1), stop_timestamp: String(now + 1) })], "News"],
    ["the first match", [listing({ title: b64("First") }), listing({ title: b64("Second") })], "First"],
    ["a future listing is skipped", [listing({ start_timestamp: now + 1, title: b64("Later") }), listing({})], "News"],
    ["a listing that ended", [listing({ stop_timestamp: now })], "Live"],
    ["start equal to now matches", [listing({ start_timestamp: now })], "News"],
    ["end_timestamp when stop is missing", [listing({ stop_timestamp: undefined, end_timestamp: now + 5 })], "News"],
    ["end_timestamp when stop is 0", [listing({ stop_timestamp: 0, end_timestamp: now + 5 })], "News"],
    ["end_timestamp when stop is empty", [listing({ stop_timestamp: "", end_timestamp: now + 5 })], "News"],
    ["end_timestamp when stop is null", [listing({ stop_timestamp: null, end_timestamp: now + 5 })], "News"],
    ["end_timestamp when stop is the text 0", [listing({ stop_timestamp: "0", end_timestamp: String(now + 5) })], "News"],
    ["a stop that is no number has no end_timestamp in its place", [listing({ stop_timestamp: "later", end_timestamp: now + 5 })], "Live"],
    ["a start that is no number", [listing({ start_timestamp: "soon" })], "Live"],
    ["a title that is no string", [listing({ title: 5 })], "Live"],
    ["Base64 of invalid UTF-8 shows the raw title", [listing({ title: " /w== " })], "/w=="],
    ["missing padding and white space are forgiven", [listing({ title: "TmV3c\n yBhdCA5" })], "News at 9"],
    ["a byte order mark is dropped", [listing({ title: Buffer.from([0xef, 0xbb, 0xbf, 0x41]).toString("base64") })], "A"],
    ["an empty decoded title", [listing({ title: b64("   ") })], "Live"],
    ["an empty title", [listing({ title: "" })], "Live"],
    ["a title that is not Base64", [listing({ title: "  Late Show! " })], "Late Show!"],
    ["markup stays text", [listing({ title: b64("<b>Match</b>") })], "<b>Match</b>"],
    ["UTF-8 text", [listing({ title: b64("Noticias — Ñ") })], "Noticias — Ñ"],
    ["no listings", [], "Live"],
  ])("%s", (_name, listings, title) => {
    expect(programmeTitle({ epg_listings: listings }, now)).toBe(title);
  });

  it("gives Live without epg_listings and fails on a listing list that is no list or holds null first", () => {
    expect(programmeTitle({}, now)).toBe("Live");
    expect(() => programmeTitle({ epg_listings: "x" }, now)).toThrow();
    expect(() => programmeTitle({ epg_listings: [null, listing({})] }, now)).toThrow();
    expect(programmeTitle({ epg_listings: [listing({}), null] }, now)).toBe("News");
    expect(() => programmeTitle(null, now)).not.toThrow();
  });

  it("asks for stream_id and limit 3 and refuses an id that is not digits", async () => {
    const calls = stubFetch(() => json({ epg_listings: [listing({})] }));
    await expect(getCurrentProgramme(PANEL, CREDS, new AbortController().signal, "42", now)).resolves.toBe("News");
    expect(calls[0]!.url).toMatch(/&action=get_short_epg&stream_id=42&limit=3$/);
    await expect(getCurrentProgramme(PANEL, CREDS, new AbortController().signal, "4 2", now)).rejects.toThrow();
    expect(calls).toHaveLength(1);
  });
});

describe("stream addresses", () => {
  it.each([
    [{ username: "ann", password: "secret" }, "7", "hls", "https://panel.example.net/live/ann/secret/7.m3u8"],
    [{ username: "ann", password: "secret" }, "007", "ts", "https://panel.example.net/live/ann/secret/007.ts"],
    [{ username: "a b", password: "x/y" }, "1", "ts", "https://panel.example.net/live/a%20b/x%2Fy/1.ts"],
    [{ username: "jürgen", password: "p?#%" }, "1", "hls", "https://panel.example.net/live/j%C3%BCrgen/p%3F%23%25/1.m3u8"],
    [{ username: "a!~*'()", password: "-_." }, "1", "other", "https://panel.example.net/live/a!~*'()/-_./1.m3u8"],
  ])("%j, channel %s, %s", (credentials, id, format, url) => {
    expect(streamUrl(PANEL, credentials, id, format)).toBe(url);
  });

  it.each(["", "1a", "-1", "1.5", "../1"])("refuses the channel id %j", (id) => {
    expect(() => streamUrl(PANEL, CREDS, id, "hls")).toThrow();
  });

  it("builds a playback source with the other format as its alternate", () => {
    const session = { credentials: CREDS, external: 0, channels: [] };
    expect(playbackSource(PANEL, session, "9")).toEqual({
      url: "https://panel.example.net/live/ann/secret/9.m3u8",
      format: "hls",
      alternate: { url: "https://panel.example.net/live/ann/secret/9.ts", format: "ts" },
    });
    expect(playbackSource(PANEL, session, "9", "ts").alternate).toEqual({
      url: "https://panel.example.net/live/ann/secret/9.m3u8",
      format: "hls",
    });
  });
});
