import { fileURLToPath } from 'node:url';
import { defineConfig } from 'vite';

const here = (p) => fileURLToPath(new URL(p, import.meta.url));

// The output folder is given on the command line (`--outDir`) by the CMake build,
// so nothing is written into the source tree.
export default defineConfig({
  root: here('.'),
  base: '/',
  publicDir: false,
  esbuild: { jsx: 'automatic' },
  server: { host: '127.0.0.1', port: 5173, strictPort: true },
  build: {
    // Every asset is a file of its own: the pages' policy allows no inline data for scripts.
    assetsInlineLimit: 0,
    modulePreload: { polyfill: false },
    sourcemap: false,
    reportCompressedSize: false,
    rollupOptions: {
      preserveEntrySignatures: 'exports-only',
      input: {
        main: here('index.html'),
        overlay: here('prompt-overlay.html'),
        reminder: here('reminder-overlay.html'),
        // Entries of their own keep the bridge's and the service client's export names, so
        // tests can import them.
        bridge: here('native/bridge.js'),
        api: here('native/api.js'),
        errors: here('native/errors.js'),
      },
    },
  },
});
