import { defineConfig, type Plugin } from "vite";
import preact from "@preact/preset-vite";
import { createHash } from "node:crypto";
import { readFileSync } from "node:fs";

// Writes sw.js with the list of built files, so the worker caches this build
// and a new build replaces the old cache.
function serviceWorker(): Plugin {
  return {
    name: "tunlab-sw",
    apply: "build",
    generateBundle(_opts, bundle) {
      // What the first visit has loaded already, so installing the worker
      // costs no download of its own; the icons it did not load are kept
      // when they are first asked for.
      const files = [
        "./",
        "./manifest.webmanifest",
        "./icon.svg",
        ...Object.keys(bundle)
          // The English table of the daemon's texts is fetched (and then kept) only where English is wanted.
          .filter((f) => f !== "index.html" && !f.includes("daemon-text-table"))
          .map((f) => `./${f}`),
      ];
      const version = createHash("sha256").update(Object.keys(bundle).sort().join("\n")).digest("hex").slice(0, 12);
      const src = readFileSync(new URL("./scripts/sw-template.js", import.meta.url), "utf8")
        .replace("__VERSION__", version)
        .replace("__FILES__", JSON.stringify([...new Set(files)]));
      this.emitFile({ type: "asset", fileName: "sw.js", source: src });
    },
  };
}

export default defineConfig({
  plugins: [preact(), serviceWorker()],
  // Relative paths: the daemon serves the app at its root, but the same
  // build also works under a sub-path.
  base: "./",
  build: {
    target: "es2020",
    // terser packs the scripts a few kB smaller (after gzip) than the default minifier.
    minify: "terser",
    terserOptions: { compress: { passes: 2 }, ecma: 2020 },
    assetsInlineLimit: 0,
    reportCompressedSize: false,
  },
  test: {
    include: ["tests/**/*.test.ts"],
    benchmark: { include: ["bench/**/*.bench.{ts,tsx}"] },
    environment: "node",
  },
});
