import { defineConfig } from 'vite';

// JSX compiles to Preact's automatic runtime; the output is embedded into the program.
export default defineConfig({
  oxc: {
    jsx: { runtime: 'automatic', importSource: 'preact' },
  },
  build: {
    target: 'es2020',
    modulePreload: { polyfill: false },
    chunkSizeWarningLimit: 1024,
  },
});
