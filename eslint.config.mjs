// The page and its tests. The page is ES modules in the browser whose only global is the
// shell's bridge (window.__PAVRIN__); the tests run in node, and their page.evaluate bodies
// read the page's module exports (exposed to the tests only), hence no-undef is off there.
import js from '@eslint/js';
import globals from 'globals';

export default [
  { ignores: ['node_modules/**', 'build*/**', '**/*.min.js'] },
  {
    files: ['ui/**/*.js'],
    ignores: ['ui/tests/**'],
    ...js.configs.recommended,
    languageOptions: { ecmaVersion: 2022, sourceType: 'module', globals: { ...globals.browser } },
  },
  {
    files: ['ui/tests/**/*.mjs', 'ui/tests/**/*.js'],
    ...js.configs.recommended,
    languageOptions: {
      ecmaVersion: 2022,
      sourceType: 'module',
      globals: { ...globals.node, ...globals.browser },
    },
    rules: { 'no-undef': 'off' },
  },
  {
    files: ['ui/**/*.js', 'ui/**/*.mjs'],
    rules: {
      'no-unused-vars': ['error', { args: 'none', caughtErrors: 'none' }],
    },
  },
];
