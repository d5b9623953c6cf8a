import { describe, expect, it } from "vitest";
import { applyBranding, makeBranding, parsePanelOrigin, parseServiceOrigin, recordMatches, ServiceConnection } from "../../src/service";

const RULE = "Enter an HTTPS service address without a path, password, or query.";

describe("service origin rule", () => {
  it.each([
    ["https://TV.Example.COM:443", "https://tv.example.com"],
    ["https://tv.example.com/", "https://tv.example.com"],
    ["https://tv.example.com:8443", "https://tv.example.com:8443"],
    ["https://bücher.example", "https://xn--bcher-kva.example"],
    ["https://tv.example.com.", "https://tv.example.com."],
    ["https://tv.example.com?", "https://tv.example.com"],
    ["https://[::1]:9000/", "https://[::1]:9000"],
  ])("accepts %s as %s", (text, origin) => {
    expect(parseServiceOrigin(text)).toBe(origin);
  });

  it.each([
    "http://tv.example.com",
    "https://tv.example.com/path",
    "https://tv.example.com/?q=1",
    "https://tv.example.com/#top",
    "https://user@tv.example.com",
    "https://user:pw@tv.example.com",
    "tv.example.com",
    "",
    "https://",
    " https://tv.example.com/x ",
  ])("refuses %j", (text) => {
    expect(() => parseServiceOrigin(text)).toThrow(RULE);
  });

  it("refuses a value that is not text", () => {
    expect(() => parseServiceOrigin(undefined)).toThrow(RULE);
    expect(() => parseServiceOrigin(42)).toThrow(RULE);
  });
});

describe("panel origin rule", () => {
  it.each([
    ["https://panel.example.net", "https://tv.example.com", "https://panel.example.net"],
    ["https://PANEL.example.net:443/", "https://tv.example.com", "https://panel.example.net"],
  ])("accepts %s beside %s", (panel, service, origin) => {
    expect(parsePanelOrigin(panel, service)).toBe(origin);
  });

  it.each([
    ["https://tv.example.com:8443", "https://tv.example.com"],
    ["https://TV.EXAMPLE.COM", "https://tv.example.com:8080"],
    ["https://panel.example.net/api", "https://tv.example.com"],
    ["http://panel.example.net", "https://tv.example.com"],
    [null, "https://tv.example.com"],
  ])("refuses %s beside %s", (panel, service) => {
    expect(() => parsePanelOrigin(panel, service)).toThrow(RULE);
  });
});

describe("record conditions", () => {
  const record = (over: Record<string, unknown>) => ({ custom_domain: "tv.example.com", brand_name: "TV", ...over });
  it.each([
    [record({}), "https://tv.example.com", true],
    [record({}), "https://TV.example.com.", true],
    [record({}), "https://tv.example.com:8443", true],
    [record({ custom_domain: "TV.example.com" }), "https://tv.example.com", false],
    [record({ custom_domain: "tv.example.com." }), "https://tv.example.com.", false],
    [record({ custom_domain: " tv.example.com" }), "https://tv.example.com", false],
    [record({ brand_name: " \t " }), "https://tv.example.com", false],
    [record({ brand_name: 5 }), "https://tv.example.com", false],
    [null, "https://tv.example.com", false],
    ["tv.example.com", "https://tv.example.com", false],
  ])("%j for %s matches: %s", (value, origin, matches) => {
    expect(recordMatches(value, origin)).toBe(matches);
  });
});

describe("branding", () => {
  it.each([
    [{ brand_name: "  Sports TV\t" }, "Sports TV"],
    [{ brand_name: "x".repeat(200) }, "x".repeat(96)],
    [{ brand_name: "😀".repeat(60) }, "😀".repeat(48)],
    [{ brand_name: "<b>TV</b>" }, "Web Player"],
    [{ brand_name: "Sports\tTV" }, "Web Player"],
    [{ brand_name: "Sports\u007fTV" }, "Web Player"],
    [{ brand_name: "A > B" }, "Web Player"],
    [{ brand_name: "" }, "Web Player"],
    [{ brand_name: ["TV"] }, "Web Player"],
    [{}, "Web Player"],
    [null, "Web Player"],
  ])("name of %j is %j", (record, name) => {
    expect(makeBranding(record).brand_name).toBe(name);
  });

  it.each([
    ["https://cdn.example.com/logo.png", "https://cdn.example.com/logo.png"],
    ["HTTPS://CDN.example.com/a/../logo.png", "https://cdn.example.com/logo.png"],
    ["https://cdn.example.com", "https://cdn.example.com/"],
    ["http://cdn.example.com/logo.png", null],
    ["https://cdn.example.com/logo.png?v=1", null],
    ["https://cdn.example.com/logo.png#x", null],
    ["https://me@cdn.example.com/logo.png", null],
    [" https://cdn.example.com/logo.png", null],
    ["javascript:alert(1)", null],
    ["data:image/png;base64,AAAA", null],
    [42, null],
  ])("logo %j becomes %j", (logo, expected) => {
    expect(makeBranding({ brand_name: "TV", logo_url: logo }).logo_url).toBe(expected);
  });

  it.each([
    ["#ABC", "#ABC"],
    ["#a1b2c3", "#a1b2c3"],
    ["#abcd", null],
    ["red", null],
    ["#abc\n", null],
    [" #abc", null],
    ["#ggg", null],
    [0xabc, null],
  ])("accent %j becomes %j", (accent, expected) => {
    expect(makeBranding({ brand_name: "TV", accent_color: accent }).accent_color).toBe(expected);
  });

  it("shows the name as text, shows and hides the logo and sets and removes the accent", () => {
    document.body.innerHTML = '<img id="l" hidden><h1 id="n">Desktop Player</h1>';
    const elements = {
      brandLogo: document.getElementById("l") as HTMLImageElement,
      brandName: document.getElementById("n") as HTMLElement,
    };
    applyBranding({ brand_name: "<i>x</i>", logo_url: "https://cdn.example.com/l.png", accent_color: "#123" }, elements);
    expect(document.title).toBe("<i>x</i>");
    expect(elements.brandName.textContent).toBe("<i>x</i>");
    expect(elements.brandName.children).toHaveLength(0);
    expect(elements.brandLogo.hidden).toBe(false);
    expect(elements.brandLogo.getAttribute("src")).toBe("https://cdn.example.com/l.png");
    expect(document.documentElement.style.getPropertyValue("--brand-accent")).toBe("#123");

    // A failed logo hides itself; the same logo again changes nothing.
    elements.brandLogo.onerror?.(new Event("error"));
    expect(elements.brandLogo.hidden).toBe(true);
    applyBranding({ brand_name: "TV", logo_url: "https://cdn.example.com/l.png", accent_color: null }, elements);
    expect(elements.brandLogo.hidden).toBe(true);

    applyBranding({ brand_name: "Desktop Player", logo_url: null, accent_color: null }, elements);
    expect(elements.brandLogo.hasAttribute("src")).toBe(false);
    expect(elements.brandLogo.hidden).toBe(true);
    expect(document.documentElement.style.getPropertyValue("--brand-accent")).toBe("");
  });
});

describe("service connection", () => {
  function connection(lookup: () => Promise<unknown>) {
    const events: string[] = [];
    const c = new ServiceConnection("https://tv.example.com", {
      lookup,
      accepted: (panel, branding) => events.push(`accepted ${panel} ${branding.brand_name}`),
      failed: () => events.push("failed"),
    });
    return { c, events };
  }
  const good = { custom_domain: "tv.example.com", brand_name: "TV", panel_origin: "https://panel.example.net" };

  it.each([
    ["an accepted record", () => Promise.resolve(good), ["accepted https://panel.example.net TV"]],
    ["a rejection", () => Promise.reject("Service lookup failed."), ["failed"]],
    ["a panel on the service host", () => Promise.resolve({ ...good, panel_origin: "https://tv.example.com:1" }), ["failed"]],
    ["a wrong domain", () => Promise.resolve({ ...good, custom_domain: "other.example" }), ["failed"]],
    ["an answer that is no object", () => Promise.resolve("ok"), ["failed"]],
  ])("reports %s", async (_name, lookup, expected) => {
    const { c, events } = connection(lookup);
    await c.check();
    expect(events).toEqual(expected);
  });

  it("ignores an answer that arrives after dispose, and disposes once", async () => {
    let answer!: (value: unknown) => void;
    const { c, events } = connection(() => new Promise((resolve) => (answer = resolve)));
    const check = c.check();
    c.dispose();
    c.dispose();
    answer(good);
    await check;
    expect(events).toEqual(["failed"]);
  });
});
