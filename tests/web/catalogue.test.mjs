// SPDX-License-Identifier: GPL-3.0-or-later
import { test } from "node:test";
import assert from "node:assert/strict";
import { CATALOGUE } from "./catalogue.mjs";
import { catalogued, isMotionChannel, loadCatalogue, useCatalogue } from "../../web/lib/catalogue.js";

test("the build's catalogue names every channel and tells motion's apart", () => {
  assert.ok(CATALOGUE.length > 0);
  for (const c of CATALOGUE) {
    assert.equal(catalogued(c.id).label, c.label);
    assert.equal(isMotionChannel(c.id), c.reader === "motion", c.id);
  }
  assert.equal(isMotionChannel("mac.shake"), true);
  assert.equal(catalogued("vendor.thing"), null);
});

test("a catalogue that is not one, or cannot be fetched, names nothing and throws nothing", async () => {
  try {
    for (const junk of [null, 7, "text", [null, 3, { label: "no id" }]]) {
      useCatalogue(junk);
      assert.equal(catalogued("mac.lid"), null);
    }
    useCatalogue(CATALOGUE);
    await loadCatalogue(new URL("file:///nowhere/catalogue.json"));
    assert.equal(catalogued("mac.lid").label, "Lid angle");  // a failed load keeps what was there
  } finally {
    useCatalogue(CATALOGUE);
  }
});
