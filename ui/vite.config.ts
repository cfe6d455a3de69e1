import { defineConfig } from 'vitest/config';

export default defineConfig({
  base: '/',
  oxc: {
    jsx: { runtime: 'automatic', importSource: 'preact' },
  },
  build: {
    outDir: 'dist',
    emptyOutDir: true,
    // The shell's script and style sheet, and one chunk per view with its own style sheet; the
    // hosts embed every file of the build. Those chunks sort after the shell's script, which
    // the embedded table takes for the script hash.
    assetsInlineLimit: 0,
    modulePreload: false,
    rollupOptions: {
      output: { chunkFileNames: 'assets/part-[name]-[hash].js' },
    },
  },
  server: { host: '127.0.0.1', port: 1420, strictPort: true },
  test: {
    environment: 'happy-dom',
    include: ['src/**/*.test.ts', 'src/**/*.test.tsx'],
  },
});
