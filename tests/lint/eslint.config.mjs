// SPDX-License-Identifier: GPL-3.0-or-later
// ESLint for the page, its tests and the benchmarks' page scripts: the recommended rules,
// as the C++ has its compiler warnings. Run from the source root by the lint_js test.
import js from "@eslint/js";
import globals from "globals";

export default [
  { ignores: ["build*/**", "**/node_modules/**", "tests/fixtures/**"] },
  js.configs.recommended,
  {
    files: ["web/**/*.js"],
    languageOptions: { ecmaVersion: 2022, sourceType: "module", globals: { ...globals.browser } },
  },
  {
    // Scripts a page loads as classic scripts: the benchmarks' feed, hook and old table
    // page, the tests' probes.
    files: ["bench/**/*.js", "tests/e2e/**/*.js", "tests/sim/**/*.js"],
    languageOptions: { ecmaVersion: 2022, sourceType: "script", globals: { ...globals.browser } },
  },
  {
    files: ["tests/**/*.mjs", "tests/lint/*.mjs"],
    languageOptions: { ecmaVersion: 2022, sourceType: "module", globals: { ...globals.node } },
  },
];
