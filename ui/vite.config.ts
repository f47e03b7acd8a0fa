/// <reference types="vitest/config" />
import { readFileSync } from 'node:fs';
import { fileURLToPath } from 'node:url';
import { defineConfig, type Plugin } from 'vite';
import tailwindcss from '@tailwindcss/vite';

// `npm run dev` serves the page with the stand-in bridge of the screenshots, so that every view
// can be tried in a plain browser: #recorder, #usage, #settings, ... as the location hash (see
// the file). The dev server only: a build never carries it.
// The stand-in is the shared fake-bridge protocol followed by the screenshot driver.
const STAND_IN_BRIDGE_PATH = '/ui-screenshot-bridge.js';
const STAND_IN_BRIDGE_FILES = ['ui_fake_bridge_protocol.js', 'ui_fake_bridge.js'].map((name) =>
  fileURLToPath(new URL(`../tests/support/${name}`, import.meta.url)),
);

function standInBridge(): Plugin {
  return {
    name: 'qm-stand-in-bridge',
    apply: 'serve',
    configureServer(server) {
      server.middlewares.use(STAND_IN_BRIDGE_PATH, (_req, res) => {
        res.setHeader('Content-Type', 'text/javascript; charset=utf-8');
        res.setHeader('Cache-Control', 'no-store');
        res.end(STAND_IN_BRIDGE_FILES.map((file) => readFileSync(file, 'utf8')).join(''));
      });
    },
    // A classic script at the top of the head runs before the page's module asks for anything.
    transformIndexHtml: () => [{ tag: 'script', attrs: { src: STAND_IN_BRIDGE_PATH }, injectTo: 'head-prepend' }],
  };
}

// Preact through esbuild's automatic JSX runtime: no Babel pass is needed for this page.
export default defineConfig({
  base: '/',
  plugins: [tailwindcss(), standInBridge()],
  esbuild: { jsx: 'automatic', jsxImportSource: 'preact' },
  resolve: {
    alias: { react: 'preact/compat', 'react-dom': 'preact/compat' },
  },
  build: {
    // The page is served from the program itself; the shell serves exactly one script and one
    // style sheet, so nothing may be split off or inlined as a preload helper.
    modulePreload: { polyfill: false },
    cssCodeSplit: false,
    assetsInlineLimit: 0,
    target: 'es2022',
    rollupOptions: {
      output: {
        inlineDynamicImports: true,
        entryFileNames: 'assets/index-[hash].js',
        assetFileNames: 'assets/index-[hash][extname]',
      },
    },
  },
  test: {
    environment: 'happy-dom',
    include: ['tests/**/*.test.{ts,tsx}'],
    globals: true,
    setupFiles: ['tests/setup.ts'],
    restoreMocks: true,
  },
});
