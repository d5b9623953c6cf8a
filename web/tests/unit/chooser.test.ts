import { afterEach, describe, expect, it, vi } from "vitest";
import { channelChooser, searchTerms, VirtualList } from "../../src/chooser";
import { makeButton } from "../../src/dom";
import type { Channel } from "../../src/panel";

const VIEWPORT_STYLE = "position:relative;overflow:auto;height:min(40vh,360px)";

function channels(count: number, named: Channel[] = []): Channel[] {
  const list = [...named];
  for (let i = list.length; i < count; i += 1) list.push({ id: String(100 + i), name: `Channel ${i}` });
  return list;
}

/** A label holding its text and a select with the placeholder, as both callers build it. */
function picker() {
  const holder = document.createElement("div");
  const label = document.createElement("label");
  const select = document.createElement("select");
  const placeholder = document.createElement("option");
  placeholder.textContent = "Choose a channel";
  placeholder.value = "";
  select.append(placeholder);
  label.append("Live channel", select);
  holder.append(label);
  document.body.append(holder);
  return { holder, label, select };
}

/** Builds the list chooser and gives its viewport the layout a browser would give it. */
function listChooser(list: Channel[], innerHeight = 360) {
  const { holder, label, select } = picker();
  const teardown = channelChooser(select, list);
  const search = label.querySelector("input")!;
  const viewport = label.nextElementSibling!.firstElementChild as HTMLElement;
  const content = viewport.firstElementChild as HTMLElement;
  let scroll = 0;
  Object.defineProperty(viewport, "clientHeight", { configurable: true, get: () => innerHeight });
  Object.defineProperty(viewport, "scrollTop", {
    configurable: true,
    get: () => scroll,
    set: (value: number) => (scroll = Math.max(0, value)),
  });
  // The content block moves up as the viewport scrolls, as laid out on screen.
  content.getBoundingClientRect = () => ({ top: -scroll }) as DOMRect;
  viewport.dispatchEvent(new Event("scroll"));
  const rows = () => [...content.querySelectorAll<HTMLButtonElement>("button")];
  const indexes = () => rows().map((row) => Number(row.dataset.catalogIndex)).sort((a, b) => a - b);
  const type = (text: string) => {
    search.value = text;
    search.dispatchEvent(new Event("input"));
  };
  const key = (target: HTMLElement, name: string) => {
    const event = new KeyboardEvent("keydown", { key: name, bubbles: true, cancelable: true });
    target.dispatchEvent(event);
    return event;
  };
  const row = (index: number) => content.querySelector<HTMLButtonElement>(`[data-catalog-index="${index}"]`)!;
  return { holder, label, select, teardown, search, viewport, content, rows, indexes, type, key, row };
}

afterEach(() => {
  document.body.replaceChildren();
});

describe("plain options or the list", () => {
  it("gives 40 channels plain options after the placeholder, which stays selected", () => {
    const { label, select } = picker();
    const teardown = channelChooser(select, channels(40));
    expect(select.parentElement).toBe(label);
    expect(label.querySelector("input")).toBeNull();
    expect(select.options).toHaveLength(41);
    expect([select.options[0]!.text, select.options[1]!.text, select.options[40]!.value]).toEqual(["Choose a channel", "Channel 0", "139"]);
    expect(select.value).toBe("");
    teardown();
  });

  it("gives 41 channels the search field inside the label and the list below it, with the select out of the document", () => {
    const { holder, label, select, search, viewport, content } = listChooser(channels(41));
    expect(select.isConnected).toBe(false);
    expect(select.options).toHaveLength(1);
    expect(label.lastElementChild).toBe(search);
    expect(label.firstChild!.textContent).toBe("Live channel");
    expect([search.type, search.placeholder]).toEqual(["search", "Search channels"]);
    expect(holder.children).toHaveLength(2);
    expect(viewport.getAttribute("style")).toBe(VIEWPORT_STYLE);
    expect(content.style.position).toBe("relative");
    expect(content.style.display).toBe("block");
    expect(content.style.height).toBe(`${41 * 44}px`);
  });
});

describe("rows in view", () => {
  it("draws the visible rows and two on either side, each at its place", () => {
    const c = listChooser(channels(1000));
    expect(c.indexes()).toEqual([...Array(11).keys()]); // ceil(360 / 44) + 2
    const third = c.row(3);
    expect([third.type, third.textContent, third.style.position, third.style.top, third.style.width, third.style.height]).toEqual([
      "button",
      "Channel 3",
      "absolute",
      "132px",
      "100%",
      "42px",
    ]);
    c.viewport.scrollTop = 4400;
    c.viewport.dispatchEvent(new Event("scroll"));
    expect(c.indexes()).toEqual([...Array(13).keys()].map((i) => 98 + i)); // floor(100) - 2 .. ceil(4760 / 44) + 2
    expect(c.content.querySelectorAll("button")).toHaveLength(13);
  });

  it("keeps a row that stays in view instead of making it again", () => {
    const c = listChooser(channels(1000));
    const kept = c.row(5);
    c.viewport.scrollTop = 44;
    c.viewport.dispatchEvent(new Event("scroll"));
    expect(c.row(5)).toBe(kept);
  });
});

describe("rows reused while scrolling", () => {
  /** Each row in document order as index, text and place; the order must be the list's. */
  const drawn = (c: ReturnType<typeof listChooser>) =>
    c.rows().map((row) => [Number(row.dataset.catalogIndex), row.textContent, row.style.top]);
  const expected = (first: number, count: number) =>
    [...Array(count).keys()].map((i) => [first + i, `Channel ${first + i}`, `${(first + i) * 44}px`]);

  it.each([
    ["a few rows down", 3 * 44, 1, 13],
    ["a page down", 9 * 44, 7, 13],
    ["far down", 500 * 44, 498, 13],
    ["to the end", 1000 * 44 - 360, 1000 - 9 - 2, 11],
  ])("shows the right channels in list order after scrolling %s and back", (_, top, first, count) => {
    const c = listChooser(channels(1000));
    const elements = new Set(c.rows());
    c.viewport.scrollTop = top;
    c.viewport.dispatchEvent(new Event("scroll"));
    expect(drawn(c)).toEqual(expected(first, count));
    for (const row of c.rows()) elements.add(row);
    c.viewport.scrollTop = 0;
    c.viewport.dispatchEvent(new Event("scroll"));
    expect(drawn(c)).toEqual(expected(0, 11));
    // No more elements were made than the view ever held at once.
    expect(elements.size).toBeLessThanOrEqual(13);
    // A reused row chooses the channel it shows now.
    c.row(2).click();
    expect(c.select.value).toBe("102");
  });

  it("shows the matches in reused rows after a search and leaves the focused row out of reuse", () => {
    const c = listChooser(channels(1000));
    c.key(c.search, "ArrowDown");
    const focused = c.row(0);
    expect(document.activeElement).toBe(focused);
    c.viewport.scrollTop = 500 * 44;
    c.viewport.dispatchEvent(new Event("scroll"));
    expect(focused.isConnected).toBe(false);
    expect(c.rows().every((row) => row !== focused)).toBe(true);
    c.type("channel 99");
    const matches = channels(1000).filter((channel) => `${channel.name} ${channel.id}`.includes("99"));
    expect(c.rows().map((row) => row.textContent)).toEqual(matches.slice(0, 11).map((channel) => channel.name));
    c.row(1).click();
    expect(c.select.value).toBe(matches[1]!.id);
  });
});

describe("search", () => {
  const named: Channel[] = [
    { id: "1234", name: "Sports One" },
    { id: "77", name: "News 12" },
    { id: "5", name: "ONE Movies" },
  ];

  it.each([
    ["one 12", ["Sports One"]],
    ["12 ONE", ["Sports One"]],
    ["ONE", ["Sports One", "ONE Movies"]],
    ["234", ["Sports One"]],
    ["77", ["News 12"]],
    ["movies one", ["ONE Movies"]],
  ])("%j finds %j by name and id in list order", (text, names) => {
    const c = listChooser(channels(60, named));
    c.type(text);
    expect(c.rows().map((row) => row.textContent)).toEqual(names);
    expect(c.content.style.height).toBe(`${names.length * 44}px`);
  });

  it.each([
    ["  Sports\tONE  ", ["sports", "one"]],
    ["   ", []],
    ["", []],
  ])("terms of %j are %j", (text, terms) => {
    expect(searchTerms(text)).toEqual(terms);
  });

  it("finds the same channels when typed and erased one character at a time as when searched at once", () => {
    const kinds = ["Sport", "News", "Kids"];
    const list = Array.from({ length: 300 }, (_, i) => ({ id: String(7000 + ((i * 37) % 300)), name: `Ch ${i % 13} ${kinds[i % 3]}` }));
    const c = listChooser(list);
    const names = (text: string) => {
      const terms = searchTerms(text);
      return list.filter((ch) => terms.every((t) => `${ch.name} ${ch.id}`.toLowerCase().includes(t))).map((ch) => ch.name);
    };
    const typed = "ch 1 sport 70";
    const growing = [...typed].map((_, i) => typed.slice(0, i + 1));
    for (const text of [...growing, ...[...growing].reverse(), "kids 71", "kids 7", "news 7", " 7 "]) {
      c.type(text);
      const found = names(text);
      expect(c.content.style.height, text).toBe(`${found.length * 44}px`);
      expect(c.rows().map((row) => row.textContent), text).toEqual(found.slice(0, 11));
    }
  });

  it("shows every channel for a search of blanks", () => {
    const c = listChooser(channels(60, named));
    c.type("   ");
    expect(c.content.style.height).toBe(`${60 * 44}px`);
    expect(c.rows()).toHaveLength(11);
  });

  it("puts the scroll back to the top and renumbers the rows on every search", () => {
    const c = listChooser(channels(1000));
    c.viewport.scrollTop = 8800;
    c.viewport.dispatchEvent(new Event("scroll"));
    c.type("channel 99");
    expect(c.viewport.scrollTop).toBe(0);
    // Channel 99 and Channel 990 to 999, renumbered from 0.
    expect(c.indexes()).toEqual([...Array(11).keys()]);
    expect(c.row(0).textContent).toBe("Channel 99");
  });

  it("leaves an empty list when nothing matches; the arrow keys then do nothing and the select keeps its value", () => {
    const c = listChooser(channels(60));
    c.row(2).click();
    c.type("nothing like this");
    expect(c.rows()).toEqual([]);
    expect(c.content.style.height).toBe("0px");
    c.key(c.search, "ArrowDown");
    expect(document.activeElement).not.toBeInstanceOf(HTMLButtonElement);
    expect(c.select.value).toBe("102");
  });

  it("stops following the field after teardown", () => {
    const c = listChooser(channels(60));
    c.teardown();
    c.type("Channel 5");
    expect(c.content.style.height).toBe(`${60 * 44}px`);
  });
});

describe("keys", () => {
  it.each(["ArrowDown", "ArrowUp"])("%s in the search field goes to the first row, wherever the cursor was", (name) => {
    const c = listChooser(channels(100));
    c.key(c.search, "ArrowDown");
    for (let i = 0; i < 3; i += 1) c.key(document.activeElement as HTMLElement, "ArrowDown");
    expect(document.activeElement).toBe(c.row(3));
    c.search.focus();
    const event = c.key(c.search, name);
    expect(document.activeElement).toBe(c.row(0));
    expect(event.defaultPrevented).toBe(true);
  });

  it("moves from a row to its neighbour, keeps the focus at both ends, and lets no arrow key reach the page", () => {
    const c = listChooser(channels(45));
    const page = vi.fn();
    document.addEventListener("keydown", page);
    c.key(c.search, "ArrowDown");
    c.key(c.row(0), "ArrowDown");
    expect(document.activeElement).toBe(c.row(1));
    c.key(c.row(1), "ArrowUp");
    c.key(c.row(0), "ArrowUp");
    expect(document.activeElement).toBe(c.row(0));
    c.viewport.scrollTop = 45 * 44 - 360;
    c.viewport.dispatchEvent(new Event("scroll"));
    c.key(c.row(44), "ArrowDown");
    expect(document.activeElement).toBe(c.row(44));
    expect(page).not.toHaveBeenCalled();
    const other = c.key(c.row(44), "Enter");
    expect(other.defaultPrevented).toBe(false);
    expect(page).toHaveBeenCalledTimes(1);
    document.removeEventListener("keydown", page);
  });

  it("scrolls a row that the cursor reaches below or above the visible part into view", () => {
    const c = listChooser(channels(100), 88);
    c.key(c.search, "ArrowDown");
    for (let i = 0; i < 2; i += 1) c.key(document.activeElement as HTMLElement, "ArrowDown");
    expect(document.activeElement).toBe(c.row(2));
    expect(c.viewport.scrollTop).toBe(3 * 44 - 88);
    c.viewport.scrollTop = 40 * 44;
    c.viewport.dispatchEvent(new Event("scroll"));
    c.key(c.row(40), "ArrowUp");
    expect(c.viewport.scrollTop).toBe(39 * 44);
    expect(document.activeElement).toBe(c.row(39));
  });
});

describe("choosing", () => {
  it("makes the select hold the chosen channel only and tells the caller with a change event that does not bubble", () => {
    const c = listChooser(channels(41));
    const changes: Event[] = [];
    c.select.addEventListener("change", (event) => changes.push(event));
    const bubbled = vi.fn();
    document.addEventListener("change", bubbled);
    c.row(4).click();
    expect(c.select.options).toHaveLength(1);
    const option = c.select.options[0]!;
    expect([option.text, option.value, option.selected, option.defaultSelected]).toEqual(["Channel 4", "104", true, true]);
    expect(c.select.value).toBe("104");
    expect(changes).toHaveLength(1);
    expect(changes[0]!.bubbles).toBe(false);
    expect(bubbled).not.toHaveBeenCalled();
    document.removeEventListener("change", bubbled);
  });
});

describe("search keys of a long list", () => {
  afterEach(() => {
    vi.useRealTimers();
  });

  /** A list whose search texts are counted as they are read. */
  function countedList(count: number) {
    const viewport = document.createElement("div");
    const content = document.createElement("div");
    const search = document.createElement("input");
    viewport.append(content);
    document.body.append(search, viewport);
    const counted = { reads: 0 };
    const rows = channels(count);
    /** The block's height for a search, from a test of each channel's lower-case key. */
    const heightFor = (text: string) => {
      const terms = searchTerms(text);
      return `${rows.filter((row) => terms.every((term) => `${row.name} ${row.id}`.toLowerCase().includes(term))).length * 44}px`;
    };
    const teardown = VirtualList({
      viewport,
      content,
      search,
      rows,
      height: 44,
      searchable: (channel) => {
        counted.reads += 1;
        return `${channel.name} ${channel.id}`;
      },
      makeRow: (channel) => makeButton(channel.name, () => {}),
    });
    return { search, content, counted, teardown, heightFor };
  }

  it("are read once each, after the first frame, in short tasks, and not after teardown", async () => {
    vi.useFakeTimers({ toFake: ["setTimeout", "clearTimeout", "requestAnimationFrame", "cancelAnimationFrame"] });
    vi.stubGlobal("requestIdleCallback", undefined);
    try {
      const torn = countedList(5000);
      torn.teardown();
      const kept = countedList(5000);
      expect([torn.counted.reads, kept.counted.reads]).toEqual([0, 0]);
      await vi.runAllTimersAsync();
      expect([torn.counted.reads, kept.counted.reads]).toEqual([0, 5000]);
      kept.search.value = "channel 4999";
      kept.search.dispatchEvent(new Event("input"));
      expect(kept.content.style.height).toBe(kept.heightFor("channel 4999"));
      expect(kept.counted.reads).toBe(5000);
      kept.teardown();
    } finally {
      vi.unstubAllGlobals();
    }
  });

  it("are read by a search that comes before they are built", () => {
    const list = countedList(5000);
    list.search.value = "channel 12";
    list.search.dispatchEvent(new Event("input"));
    expect(list.counted.reads).toBe(5000);
    expect(list.content.style.height).toBe(list.heightFor("channel 12"));
    list.teardown();
  });
});
