// The message frame's script, bundled on its own after the page (vite.config.ts) into the same
// folder: public/frame.html loads it by its fixed name, and it shares no chunk with the page, so
// that the page still starts with one script.
import { defineConfig } from 'vite';

export default defineConfig({
  build: {
    outDir: 'dist',
    emptyOutDir: false,
    copyPublicDir: false,
    modulePreload: false,
    lib: { entry: 'src/frame/frame.ts', formats: ['es'], fileName: () => 'assets/frame.js' },
  },
});
