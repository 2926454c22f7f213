// The product's pages plus the widget page of the end-to-end check.
import { resolve } from 'node:path';
import { defineConfig, mergeConfig } from 'vite';
import base from '../vite.config';

const root = resolve(import.meta.dirname, '..');
export default mergeConfig(
  base,
  defineConfig({
    root,
    build: {
      rollupOptions: {
        input: {
          main: resolve(root, 'index.html'),
          replay: resolve(root, 'replay.html'),
          harness: resolve(root, 'e2e/harness.html'),
        },
      },
    },
  }),
);
