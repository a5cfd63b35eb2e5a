// SPDX-License-Identifier: GPL-3.0-or-later
// The app's catalogue as the build wrote it (TONAVIRK_CATALOGUE, set by ctest), loaded
// into the page's catalogue module before a test file's cases run.
import { readFileSync } from "node:fs";
import { useCatalogue } from "../../web/lib/catalogue.js";

const path = process.env.TONAVIRK_CATALOGUE;
if (!path) throw new Error("TONAVIRK_CATALOGUE names no file: run through ctest, after the build");
export const CATALOGUE = JSON.parse(readFileSync(path, "utf8"));
useCatalogue(CATALOGUE);
