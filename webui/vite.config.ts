import { defineConfig } from "vite";
import preact from "@preact/preset-vite";

export default defineConfig({
  plugins: [preact()],
  // The daemon serves the files at its root; relative paths would also let
  // the app be hosted under a sub-path.
  base: "./",
  build: {
    target: "es2020",
    assetsInlineLimit: 0,
    reportCompressedSize: false,
  },
  test: {
    include: ["tests/**/*.test.ts"],
    environment: "node",
  },
});
