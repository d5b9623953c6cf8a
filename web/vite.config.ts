import { defineConfig, type Plugin } from "vite";

// The build output is embedded in the program: exactly one page, one style sheet, one script
// module and the two playback libraries, each named after a hash of its content.
function chunkName(chunk: { name: string; moduleIds: readonly string[]; facadeModuleId: string | null }): string {
  const ids = [chunk.facadeModuleId ?? "", ...chunk.moduleIds].join("\n");
  if (/[\\/]node_modules[\\/]hls\.js[\\/]/.test(ids)) return "assets/hls-[hash].js";
  if (/[\\/]node_modules[\\/]mpegts\.js[\\/]/.test(ids)) return "assets/mpegts-[hash].js";
  throw new Error(`unexpected chunk ${chunk.name}: the page bundles into one script module`);
}

// The MPEG-TS library's player is built from its sources (see src/ts-library.js). Two of them
// call CommonJS modules ("events", the worker loader) through namespace imports, which only the
// library's own build allows; a default import is the same function here.
const mpegtsSources: Plugin = {
  name: "mpegts-sources",
  enforce: "pre",
  transform(code, id) {
    if (!/[\\/]node_modules[\\/]mpegts\.js[\\/]src[\\/]/.test(id)) return null;
    return code.replace(/import \* as (\w+) from (["'][^"']+["']);/g, "import $1 from $2;");
  },
};

export default defineConfig({
  base: "./",
  plugins: [mpegtsSources],
  // The library's sources name their version through a constant that its own build sets.
  define: { __VERSION__: JSON.stringify("1.8.2") },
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
