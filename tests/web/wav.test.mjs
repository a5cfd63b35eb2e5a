// SPDX-License-Identifier: GPL-3.0-or-later
import { test } from "node:test";
import assert from "node:assert/strict";
import { encodeWav, toInt16, SoundRecorder } from "../../web/lib/wav.js";

// Reads a PCM WAV file the way a player does: chunks by their ids and sizes.
function decode(buffer) {
  const view = new DataView(buffer);
  const text = (at, n) => String.fromCharCode(...new Uint8Array(buffer, at, n));
  assert.equal(text(0, 4), "RIFF");
  assert.equal(view.getUint32(4, true), buffer.byteLength - 8);
  assert.equal(text(8, 4), "WAVE");
  let at = 12, format = null, samples = null;
  while (at + 8 <= buffer.byteLength) {
    const id = text(at, 4), size = view.getUint32(at + 4, true);
    if (id === "fmt ") {
      format = {
        code: view.getUint16(at + 8, true), channels: view.getUint16(at + 10, true), rate: view.getUint32(at + 12, true),
        byteRate: view.getUint32(at + 16, true), align: view.getUint16(at + 20, true), bits: view.getUint16(at + 22, true),
      };
    } else if (id === "data") {
      assert.equal(at + 8 + size, buffer.byteLength, "data runs to the end");
      const frames = size / format.align;
      samples = Array.from({ length: format.channels }, () => []);
      for (let f = 0; f < frames; f++) {
        for (let c = 0; c < format.channels; c++) samples[c].push(view.getInt16(at + 8 + f * format.align + c * 2, true));
      }
    }
    at += 8 + size;
  }
  return { format, samples };
}

test("header and samples decode to what went in", () => {
  const cases = [
    { channels: [new Float32Array([0, 0.5, -0.5, 1, -1])], rate: 44100 },
    { channels: [new Float32Array([0.25, -0.25]), new Float32Array([1, -1])], rate: 48000 },
    { channels: [new Float32Array(0)], rate: 8000 },
  ];
  for (const { channels, rate } of cases) {
    const { format, samples } = decode(encodeWav(channels, rate));
    assert.deepEqual(format, { code: 1, channels: channels.length, rate, byteRate: rate * channels.length * 2,
      align: channels.length * 2, bits: 16 });
    assert.deepEqual(samples, channels.map((c) => Array.from(c, (s) => toInt16(s))));
  }
});

test("samples scale to 16 bits, clip and never wrap", () => {
  const cases = [[0, 0], [1, 32767], [-1, -32768], [0.5, 16384], [-0.5, -16384], [3, 32767], [-7, -32768],
    [NaN, 0], [Infinity, 0]];
  for (const [sample, expected] of cases) assert.equal(toInt16(sample), expected, String(sample));
});

test("bad shapes are refused", () => {
  assert.throws(() => encodeWav([], 44100), RangeError);
  assert.throws(() => encodeWav([new Float32Array(2), new Float32Array(3)], 44100), RangeError);
  assert.throws(() => encodeWav([new Float32Array(2)], 0), RangeError);
});

test("the sound recorder joins blocks and stops at its limit", () => {
  const recorder = new SoundRecorder(2, 4, 1.5);   // 6 frames at most
  assert.equal(recorder.add([new Float32Array([0.5, 0.5, 0.5, 0.5]), new Float32Array([-1, -1, -1, -1])]), true);
  assert.equal(recorder.add([new Float32Array([1, 1, 1, 1]), new Float32Array([0, 0, 0, 0])]), false);
  assert.equal(recorder.full, true);
  const { format, samples } = decode(recorder.wav());
  assert.equal(format.rate, 4);
  assert.deepEqual(samples, [[16384, 16384, 16384, 16384, 32767, 32767], [-32768, -32768, -32768, -32768, 0, 0]]);
});
