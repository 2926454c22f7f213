import { resolve } from 'node:path';
import { defineConfig } from 'vitest/config';
import vue from '@vitejs/plugin-vue';
import { reopenPage } from './scripts/reopen-page.mjs';

// Two pages share one chunk (framework, command layer, catalogues).
export default defineConfig({
  plugins: [vue(), reopenPage()],
  base: '/',
  server: { port: 1420, strictPort: true },
  // Module workers (the script checker of the view editor).
  worker: { format: 'es' },
  build: {
    outDir: 'dist',
    emptyOutDir: true,
    rollupOptions: {
      input: {
        main: resolve(import.meta.dirname, 'index.html'),
        replay: resolve(import.meta.dirname, 'replay.html'),
      },
    },
  },
  test: {
    include: ['tests/**/*.test.ts'],
    environment: 'node',
    // The type checker's cases compile with the real compiler: on a loaded
    // two-core machine one takes several seconds.
    testTimeout: 60_000,
    hookTimeout: 60_000,
  },
});
