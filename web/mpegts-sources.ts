import { readFileSync } from "node:fs";
import { join } from "node:path";
import type { Plugin } from "vite";

// The MPEG-TS library's player is built from its sources (see src/ts-library.js). A few of them
// call CommonJS modules ("events", the worker loader) through namespace imports, which only the
// library's own build allows; a default import is the same function here. The rewrite is told
// exactly which imports of which files it changes: a library update that moves or adds one stops
// the build, instead of passing with a warning and leaving a player that throws when it starts.

/** The namespace imports rewritten, by file below the library's `src`. */
export const REWRITES: Record<string, string[]> = {
  "player/player-engine-dedicated-thread.ts": ["EventEmitter from 'events'", "work from '../utils/webworkify-webpack'"],
  "player/player-engine-main-thread.ts": ["EventEmitter from 'events'"],
};

const SOURCES = /[\\/]node_modules[\\/]mpegts\.js[\\/]src[\\/](.*)$/;
const NAMESPACE = /import \* as (\w+) from (["'][^"']+["']);/g;

/** The library's version, from its own package installed below folder `root`. */
export function mpegtsVersion(root: string): string {
  const found = JSON.parse(readFileSync(join(root, "node_modules/mpegts.js/package.json"), "utf8")) as { version?: unknown };
  if (typeof found.version !== "string") throw new Error("mpegts.js/package.json names no version");
  return found.version;
}

export function mpegtsSources(rewrites = REWRITES): Plugin {
  const done = new Set<string>();
  return {
    name: "mpegts-sources",
    enforce: "pre",
    buildStart() {
      done.clear();
    },
    transform(code, id) {
      const file = SOURCES.exec(id.split("?")[0]!)?.[1]?.replaceAll("\\", "/");
      if (file === undefined) return null;
      const made: string[] = [];
      const rewritten = code.replace(NAMESPACE, (_all, name: string, from: string) => {
        made.push(`${name} from ${from}`);
        return `import ${name} from ${from};`;
      });
      const expected = rewrites[file] ?? [];
      if (made.join("\n") !== expected.join("\n")) {
        this.error(`mpegts.js/src/${file}: namespace imports ${JSON.stringify(made)}, where the build expects ${JSON.stringify(expected)}`);
      }
      if (!made.length) return null;
      done.add(file);
      return { code: rewritten, map: null };
    },
    buildEnd(error) {
      if (error) return;
      const missing = Object.keys(rewrites).filter((file) => !done.has(file));
      if (missing.length) this.error(`mpegts.js sources not rewritten: ${missing.join(", ")}`);
    },
  };
}
