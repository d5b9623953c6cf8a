import { defineConfig } from "vitest/config";

export default defineConfig({
  test: {
    environment: "node",
    include: ["tests/flows/**/*.flow.ts"],
    globalSetup: ["tests/flows/global-setup.ts"],
    testTimeout: 90_000,
    hookTimeout: 60_000,
    fileParallelism: true,
  },
});
