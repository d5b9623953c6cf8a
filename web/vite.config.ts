import { fileURLToPath } from "node:url";
import { defineConfig } from "vite";
import { mpegtsSources, mpegtsVersion } from "./mpegts-sources";

// The build output is embedded in the program: exactly one page, one style sheet, one script
// module and the two playback libraries, each named after a hash of its content.
function chunkName(chunk: { name: string; moduleIds: readonly string[]; facadeModuleId: string | null }): string {
  const ids = [chunk.facadeModuleId ?? "", ...chunk.moduleIds].join("\n");
  if (/[\\/]node_modules[\\/]hls\.js[\\/]/.test(ids)) return "assets/hls-[hash].js";
  if (/[\\/]node_modules[\\/]mpegts\.js[\\/]/.test(ids)) return "assets/mpegts-[hash].js";
  throw new Error(`unexpected chunk ${chunk.name}: the page bundles into one script module`);
}

export default defineConfig({
  base: "./",
  plugins: [mpegtsSources()],
  // The library's sources name their version through a constant that its own build sets.
  define: { __VERSION__: JSON.stringify(mpegtsVersion(fileURLToPath(new URL("./", import.meta.url)))) },
  build: {
    outDir: "../dist",
    emptyOutDir: true,
    assetsDir: "assets",
    assetsInlineLimit: 0,
    sourcemap: false,
    modulePreload: false,
    cssCodeSplit: false,
    reportCompressedSize: false,
    chunkSizeWarningLimit: 1024,
    rollupOptions: {
      output: {
        entryFileNames: "assets/index-[hash].js",
        chunkFileNames: chunkName,
        assetFileNames: "assets/index-[hash][extname]",
      },
    },
  },
});
