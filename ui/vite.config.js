import { fileURLToPath } from "node:url";
import { defineConfig } from "vite";
import react from "@vitejs/plugin-react";

// The native build embeds whatever lands in ../dist, so the output folder is
// emptied first: stale hashed assets would otherwise be embedded too.
export default defineConfig({
  root: fileURLToPath(new URL(".", import.meta.url)),
  plugins: [react()],
  build: {
    outDir: "../dist",
    emptyOutDir: true,
  },
  test: {
    include: ["src/**/*.test.{js,jsx}"],
    // Dates are shown in local time; a fixed zone without daylight saving
    // keeps the expected texts the same on every machine.
    env: { TZ: "Europe/Istanbul" },
  },
});
