// A page controller on the real index.html body, with components that do nothing unless a test
// hands its own.
import { readFileSync } from "node:fs";
import { join } from "node:path";
import type { PageComponents } from "../../src/components";
import { Page } from "../../src/controller";
import { pageElements } from "../../src/dom";

const body = /<body>([\s\S]*)<\/body>/.exec(readFileSync(join(process.cwd(), "index.html"), "utf8"))![1]!;

export const PANEL = "https://panel.example.net";

/** A page whose service https://tv.example.com is connected and active with the panel PANEL. */
export function testPage(components: Partial<PageComponents> = {}): Page {
  document.body.innerHTML = body;
  const page = new Page(
    pageElements(),
    {
      startLivePlayer: () => () => {},
      channelChooser: () => () => {},
      openSportsWall: () => undefined,
      ...components,
    },
    undefined,
  );
  page.currentService = { tenant: "https://tv.example.com", panel: PANEL };
  page.serviceActive = true;
  return page;
}
