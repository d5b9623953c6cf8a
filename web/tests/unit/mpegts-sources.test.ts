import { readFileSync } from "node:fs";
import { join } from "node:path";
import { describe, expect, it } from "vitest";
import { mpegtsSources, mpegtsVersion, REWRITES } from "../../mpegts-sources";

// The tests run in the page's folder.
const root = process.cwd();
const source = (file: string) => `/page/node_modules/mpegts.js/src/${file}`;

/** Runs the plugin's build over `files` (path below the library's src → code), as the bundler would. */
function build(files: Record<string, string>, rewrites = REWRITES): Record<string, string | null> {
  const plugin = mpegtsSources(rewrites);
  const context = {
    error(message: string): never {
      throw new Error(message);
    },
  };
  const hook = <T extends (...args: never[]) => unknown>(h: unknown) => (typeof h === "function" ? h : (h as { handler: T }).handler) as T;
  hook<() => void>(plugin.buildStart).call(context);
  const out: Record<string, string | null> = {};
  for (const [file, code] of Object.entries(files)) {
    const result = hook<(code: string, id: string) => { code: string } | null>(plugin.transform).call(context, code, source(file));
    out[file] = result ? result.code : null;
  }
  hook<(error?: Error) => void>(plugin.buildEnd).call(context);
  return out;
}

describe("the MPEG-TS library's sources in the page's build", () => {
  const library = (file: string) => readFileSync(join(root, `node_modules/mpegts.js/src/${file}`), "utf8");
  const real = Object.fromEntries(Object.keys(REWRITES).map((file) => [file, library(file)]));

  it("rewrite exactly the namespace imports they are told of, in the library as installed", () => {
    const out = build({ ...real, "remux/mp4-remuxer.js": library("remux/mp4-remuxer.js") });
    for (const file of Object.keys(REWRITES)) expect(out[file]).not.toMatch(/import \* as/);
    expect(out["player/player-engine-main-thread.ts"]).toContain("import EventEmitter from 'events';");
    expect(out["remux/mp4-remuxer.js"]).toBeNull();
  });

  it.each<[string, Record<string, string>]>([
    ["a namespace import in another file", { "core/new.js": "import * as Stream from 'stream';" }],
    ["another quoting of an expected import", { "player/player-engine-main-thread.ts": 'import * as EventEmitter from "events";' }],
    ["an expected import that is gone", { "player/player-engine-main-thread.ts": "import EventEmitter from 'events';" }],
  ])("stop the build on %s", (_name, changed) => {
    expect(() => build({ ...real, ...changed })).toThrow(/mpegts\.js/);
  });

  it("stop the build when an expected file is not built at all", () => {
    expect(() => build({ "player/player-engine-main-thread.ts": real["player/player-engine-main-thread.ts"]! })).toThrow(/not rewritten: player\/player-engine-dedicated-thread\.ts/);
  });

  it("name the library's version from its own package", () => {
    const installed = JSON.parse(readFileSync(join(root, "node_modules/mpegts.js/package.json"), "utf8")) as { version: string };
    expect(mpegtsVersion(root)).toBe(installed.version);
    expect(mpegtsVersion(root)).toMatch(/^\d+\.\d+\.\d+/);
  });
});
