// Builds the page once into a temporary folder; the flows load that build, as the program does.
import { mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { build } from "vite";
import type { TestProject } from "vitest/node";

declare module "vitest" {
  export interface ProvidedContext {
    dist: string;
  }
}

export default async function setup(project: TestProject) {
  const root = mkdtempSync(join(tmpdir(), "dp-page-"));
  const dist = join(root, "dist");
  await build({ root: process.cwd(), logLevel: "warn", build: { outDir: dist, emptyOutDir: true } });
  project.provide("dist", dist);
  return () => rmSync(root, { recursive: true, force: true });
}
