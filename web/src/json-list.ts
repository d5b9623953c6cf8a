// Reading a big JSON array while it arrives: the text is decoded and parsed piece by piece as
// the body streams in, so that when its last byte comes only the last piece is left to read.
// The answer is always exactly what JSON.parse of the whole text gives: a body in a shape the
// pieces cannot follow is parsed whole at its end instead.

/** Where the array's elements are cut: between two objects written without blanks. */
const CUT = "},{";
/** Text waiting for a cut beyond this many characters is left for the whole parse. */
const PENDING_LIMIT = 4 * 1024 * 1024;
/** JSON's own blanks (JavaScript's trimming knows more). */
const JSON_BLANKS = /^[ \t\n\r]*/;

/**
 * Takes a JSON text in consecutive pieces. While the text is an array whose objects are written
 * without blanks between them, every piece that completes elements hands those elements to
 * `onItems`, in order. `finish` answers null when every element went that way, else the value
 * of the whole text; it throws what JSON.parse of the whole text throws.
 */
export class JsonListReader {
  private readonly parts: string[] = [];
  /** The text after the last handed element (after its comma), or the text so far before the array opened. */
  private pending = "";
  private opened = false;
  private streaming = true;

  constructor(private readonly onItems: (items: unknown[]) => void) {}

  push(text: string): void {
    if (text === "") return;
    this.parts.push(text);
    if (!this.streaming) return;
    const searchFrom = Math.max(0, this.pending.length - (CUT.length - 1));
    this.pending += text;
    if (!this.opened) {
      const start = JSON_BLANKS.exec(this.pending)![0].length;
      if (start === this.pending.length) return;
      if (this.pending[start] !== "[") {
        this.stop();
        return;
      }
      this.opened = true;
      this.pending = this.pending.slice(start + 1);
      this.cut(0);
      return;
    }
    this.cut(searchFrom);
  }

  finish(): unknown[] | null {
    if (this.streaming && this.opened) {
      try {
        // What is left: the last elements, the closing bracket and any blanks.
        this.onItems(JSON.parse(`[${this.pending}`) as unknown[]);
        this.pending = "";
        return null;
      } catch (error) {
        if (!(error instanceof SyntaxError)) throw error;
      }
    }
    return JSON.parse(this.parts.join("")) as unknown[];
  }

  /** Hands on every element before the last cut in the pending text (found from `from` on). */
  private cut(from: number): void {
    if (this.pending.indexOf(CUT, from) < 0) {
      if (this.pending.length > PENDING_LIMIT) this.stop();
      return;
    }
    const at = this.pending.lastIndexOf(CUT);
    let items: unknown[];
    try {
      items = JSON.parse(`[${this.pending.slice(0, at + 1)}]`) as unknown[];
    } catch (error) {
      // The cut lay inside a text or a nested value: this body is read whole at its end.
      if (!(error instanceof SyntaxError)) throw error;
      this.stop();
      return;
    }
    this.pending = this.pending.slice(at + 2);
    this.onItems(items);
  }

  private stop(): void {
    this.streaming = false;
    this.pending = "";
  }
}

/**
 * Reads a response's body as a JSON array while it arrives (see JsonListReader); answers null
 * when every element went to `onItems`, else the value of the whole body.
 */
export async function readJsonList(response: Response, onItems: (items: unknown[]) => void): Promise<unknown> {
  const list = new JsonListReader(onItems);
  const decoder = new TextDecoder("utf-8");
  const body = response.body;
  if (body) {
    const reader = body.getReader();
    for (;;) {
      const { done, value } = await reader.read();
      if (done) break;
      list.push(decoder.decode(value, { stream: true }));
    }
  }
  list.push(decoder.decode());
  return list.finish();
}
