// The channel chooser: plain options for a short list; for a long one a search field and a
// scrolling list that keeps only the rows in view in the document, so that a panel with a
// hundred thousand channels costs the page no more elements than one with fifty.
import type { ChannelChooser } from "./components";
import { makeButton } from "./dom";
import { channelKey, readySearchTexts } from "./channel-list";
import type { Channel } from "./panel";
import { type KeyBlock, SearchKeys } from "./search-keys";

/** Up to this many channels the select simply gets one option each. */
export const PLAIN_LIMIT = 40;
/** Row pitch of the list in CSS pixels. */
export const ROW_PITCH = 44;
/** A row is this much shorter than the pitch, which leaves a gap between the buttons. */
const ROW_GAP = 2;
/** Rows kept in the document beyond each edge of the visible part. */
const OVERSCAN = 2;
const VIEWPORT_STYLE = "position:relative;overflow:auto;height:min(40vh,360px)";
const INDEX_ATTRIBUTE = "data-catalog-index";
/** Longest stretch of building search keys in one go while nothing asks for them, in ms. */
const KEY_SLICE_MS = 4;

export interface VirtualListOptions<T> {
  viewport: HTMLElement;
  content: HTMLElement;
  search: HTMLInputElement;
  rows: readonly T[];
  searchable(row: T): string;
  /** The rows' search texts, when they were built beforehand with `searchable`. */
  keys?: readonly KeyBlock[] | undefined;
  makeRow(row: T): HTMLElement;
  /** Shows another row in an element `makeRow` made; without it rows are made anew instead. */
  showRow?(element: HTMLElement, row: T): void;
  height: number;
}

/** An option element; `selected` also makes it the default selection. */
export function makeOption(text: string, value: string, selected = false): HTMLOptionElement {
  const option = document.createElement("option");
  option.textContent = text;
  option.value = value;
  if (selected) {
    option.defaultSelected = true;
    option.selected = true;
  }
  return option;
}

/** The search terms of a text: lower case, split at white space, empty pieces dropped. */
export function searchTerms(text: string): string[] {
  return text
    .toLowerCase()
    .split(/\s+/)
    .filter((term) => term !== "");
}

/** Shows the rows that match the search field, drawing only those in view; answers the teardown. */
export function VirtualList<T>(options: VirtualListOptions<T>): () => void {
  const { viewport, content, search, rows, height } = options;
  // The lower-case search texts: built after the list has been drawn, a slice at a time so that
  // no frame waits, or by the first search that comes sooner.
  const keys = new SearchKeys(rows, options.searchable, options.keys);
  // The filtered rows as indexes into `rows`; null while every row matches.
  let filtered: Uint32Array | null = null;
  let cursor = 0;
  const rendered = new Map<number, HTMLElement>();
  /** Elements whose rows a search renumbered: reused by the next drawing. */
  const stale: HTMLElement[] = [];
  const listening = new AbortController();

  const count = () => (filtered ? filtered.length : rows.length);
  const rowAt = (index: number): T => rows[filtered ? filtered[index]! : index]!;

  /** Where the content block begins inside the viewport's scrolled area. */
  const offset = () => content.getBoundingClientRect().top - viewport.getBoundingClientRect().top + viewport.scrollTop;

  /** Places an element at a row: where the row is drawn and which one it is. */
  const place = (element: HTMLElement, index: number) => {
    element.setAttribute(INDEX_ATTRIBUTE, String(index));
    element.style.top = `${index * height}px`;
  };
  const make = (index: number): HTMLElement => {
    const element = options.makeRow(rowAt(index));
    const style = element.style;
    style.position = "absolute";
    style.width = "100%";
    style.height = `${height - ROW_GAP}px`;
    // The row's size is its own and its drawing stays inside it, so a new text lays out and
    // paints the row alone.
    style.contain = "strict";
    place(element, index);
    return element;
  };

  // Rows that left the view are given to the rows coming in, so a scroll changes the texts and
  // places of a few elements instead of building new ones; the rows keep document order.
  const render = () => {
    const total = count();
    const scroll = viewport.scrollTop;
    const start = Math.max(0, scroll - Math.max(0, offset()));
    const first = Math.max(0, Math.floor(start / height) - OVERSCAN);
    const end = Math.min(total, Math.ceil((start + viewport.clientHeight) / height) + OVERSCAN);
    const spare: HTMLElement[] = [];
    const focused = document.activeElement;
    const release = (element: HTMLElement) => {
      // A row with the focus is not reused, so the focus never moves to another channel.
      if (options.showRow && !(focused && element.contains(focused))) spare.push(element);
      else element.remove();
    };
    for (const element of stale) release(element);
    stale.length = 0;
    for (const [index, element] of rendered) {
      if (index >= first && index < end) continue;
      rendered.delete(index);
      release(element);
    }
    // The rows still in view form one run from `kept` to `keptEnd`; the others come before or after it.
    let kept = end;
    let keptEnd = end;
    for (let index = first; index < end; index += 1) {
      if (rendered.has(index)) {
        kept = Math.min(kept, index);
        keptEnd = index + 1;
      }
    }
    if (kept === end) keptEnd = first;
    const anchor = kept < end ? rendered.get(kept)! : null;
    // Spare rows in document order; with none kept they stay where they are.
    spare.sort((a, b) => (a.compareDocumentPosition(b) & Node.DOCUMENT_POSITION_FOLLOWING ? -1 : 1));
    let next = 0;
    for (let index = first; index < end; index += 1) {
      if (index >= kept && index < keptEnd) continue;
      let element = spare[next];
      if (element) {
        next += 1;
        options.showRow!(element, rowAt(index));
        place(element, index);
      } else {
        element = make(index);
      }
      if (anchor && index < kept) content.insertBefore(element, anchor);
      else if (anchor || element.parentNode !== content) content.append(element);
      rendered.set(index, element);
    }
    for (; next < spare.length; next += 1) spare[next]!.remove();
  };

  // Terms of the last search: typing on usually only narrows it, so only its matches need testing.
  let lastTerms: string[] = [];
  const runSearch = () => {
    const terms = searchTerms(search.value);
    if (terms.length === 0) {
      filtered = null;
    } else if (filtered !== null && terms.join(" ") === lastTerms.join(" ")) {
      // Only blanks changed: the same channels match.
    } else {
      const narrows = filtered !== null && lastTerms.every((old) => terms.some((term) => term.includes(old)));
      filtered = keys.matches(terms, narrows ? (filtered ?? undefined) : undefined);
    }
    lastTerms = terms;
    // Only a search changes how many rows there are, so only it sets the block's height.
    content.style.height = `${count() * height}px`;
    // Every row may show another channel now: hand them all back for reuse.
    stale.push(...rendered.values());
    rendered.clear();
    cursor = 0;
    viewport.scrollTop = 0;
    render();
  };

  const moveTo = (index: number) => {
    const total = count();
    if (total === 0) return;
    cursor = Math.min(Math.max(index, 0), total - 1);
    const top = offset() + cursor * height;
    const inner = viewport.clientHeight;
    if (top < viewport.scrollTop) viewport.scrollTop = top;
    else if (top + height > viewport.scrollTop + inner) viewport.scrollTop = top + height - inner;
    render();
    const row = rendered.get(cursor);
    const button = row instanceof HTMLButtonElement ? row : row?.querySelector("button");
    button?.focus({ preventScroll: true });
  };

  const onKey = (event: KeyboardEvent) => {
    const step = event.key === "ArrowDown" ? 1 : event.key === "ArrowUp" ? -1 : 0;
    if (step === 0) return;
    event.preventDefault();
    event.stopPropagation();
    const target = event.target instanceof Element ? event.target : null;
    const row = target?.closest(`[${INDEX_ATTRIBUTE}]`);
    if (event.currentTarget === search) moveTo(0);
    else if (row && viewport.contains(row)) moveTo(Number(row.getAttribute(INDEX_ATTRIBUTE)) + step);
    else moveTo(cursor);
  };

  const { signal } = listening;
  viewport.addEventListener("keydown", onKey, { signal });
  search.addEventListener("keydown", onKey, { signal });
  search.addEventListener("input", runSearch, { signal });
  viewport.addEventListener("scroll", render, { signal, passive: true });
  const resize = typeof ResizeObserver === "function" ? new ResizeObserver(() => render()) : undefined;
  resize?.observe(viewport);
  runSearch();
  const stopKeys = buildInSlices(keys);
  return () => {
    resize?.disconnect();
    listening.abort();
    stopKeys();
  };
}

/**
 * Builds the search keys a slice at a time from the next frame on: in idle periods where the
 * engine offers them, else in short tasks. Answers the operation that stops it.
 */
function buildInSlices<T>(keys: SearchKeys<T>): () => void {
  let timer: ReturnType<typeof setTimeout> | undefined;
  let idle: number | undefined;
  const slice = (deadline?: IdleDeadline) => {
    timer = idle = undefined;
    const end = performance.now() + KEY_SLICE_MS;
    const more = deadline ? () => deadline.timeRemaining() > 1 : () => performance.now() < end;
    if (!keys.buildWhile(more)) next();
  };
  const next = () => {
    if (typeof requestIdleCallback === "function") idle = requestIdleCallback(slice);
    else timer = setTimeout(slice, 0);
  };
  const frame = requestAnimationFrame(next);
  return () => {
    cancelAnimationFrame(frame);
    if (timer !== undefined) clearTimeout(timer);
    if (idle !== undefined) cancelIdleCallback(idle);
  };
}

export const channelChooser: ChannelChooser = (select, channels) => {
  if (channels.length <= PLAIN_LIMIT) {
    const options = document.createDocumentFragment();
    for (const channel of channels) options.append(makeOption(channel.name, channel.id));
    select.append(options);
    return () => {};
  }
  const label = select.closest("label");
  if (!label) throw new Error("the channel select must stand inside a label");
  const search = document.createElement("input");
  search.type = "search";
  search.placeholder = "Search channels";
  const block = document.createElement("div");
  label.after(block);
  label.append(search);
  select.remove();
  const viewport = document.createElement("div");
  viewport.setAttribute("style", VIEWPORT_STYLE);
  const content = document.createElement("div");
  content.style.position = "relative";
  content.style.display = "block";
  // Its height is set from the row count, so strict containment keeps the rows' changes while
  // scrolling from reaching the layout, style and paint of the page around the list.
  content.style.contain = "strict";
  viewport.append(content);
  block.append(viewport);

  // The channel each row element shows now; elements are reused for other rows as the list scrolls.
  const shown = new WeakMap<HTMLElement, Channel>();
  const choose = (channel: Channel) => {
    select.replaceChildren(makeOption(channel.name, channel.id, true));
    select.dispatchEvent(new Event("change"));
  };
  return VirtualList({
    viewport,
    content,
    search,
    rows: channels,
    searchable: channelKey,
    keys: readySearchTexts(channels),
    height: ROW_PITCH,
    makeRow: (channel) => {
      const button = makeButton(channel.name, () => choose(shown.get(button)!));
      shown.set(button, channel);
      return button;
    },
    showRow: (button, channel) => {
      // The button's one text node takes the new name, which spares a new node.
      const text = button.firstChild;
      if (text instanceof Text && !text.nextSibling) text.data = channel.name;
      else button.textContent = channel.name;
      shown.set(button, channel);
    },
  });
};
