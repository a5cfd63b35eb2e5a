// SPDX-License-Identifier: GPL-3.0-or-later
// 16-bit PCM WAV files.

// channels: array of Float32Array (or Int16Array), all of the same length.
export function encodeWav(channels, sampleRate) {
  const count = channels.length;
  if (count < 1 || count > 8) throw new RangeError("a WAV file needs 1 to 8 channels");
  const frames = channels[0].length;
  if (channels.some((c) => c.length !== frames)) throw new RangeError("channels differ in length");
  const rate = Math.round(sampleRate);
  if (!(rate > 0)) throw new RangeError("bad sample rate");
  const dataBytes = frames * count * 2;
  const buffer = new ArrayBuffer(44 + dataBytes);
  const view = new DataView(buffer);
  const ascii = (offset, text) => { for (let i = 0; i < text.length; i++) view.setUint8(offset + i, text.charCodeAt(i)); };
  ascii(0, "RIFF");
  view.setUint32(4, 36 + dataBytes, true);
  ascii(8, "WAVE");
  ascii(12, "fmt ");
  view.setUint32(16, 16, true);
  view.setUint16(20, 1, true);              // PCM
  view.setUint16(22, count, true);
  view.setUint32(24, rate, true);
  view.setUint32(28, rate * count * 2, true);
  view.setUint16(32, count * 2, true);
  view.setUint16(34, 16, true);
  ascii(36, "data");
  view.setUint32(40, dataBytes, true);
  let offset = 44;
  for (let i = 0; i < frames; i++) {
    for (let c = 0; c < count; c++) {
      view.setInt16(offset, toInt16(channels[c][i], channels[c] instanceof Int16Array), true);
      offset += 2;
    }
  }
  return buffer;
}

export function toInt16(sample, alreadyInt) {
  if (alreadyInt) return sample;
  if (!Number.isFinite(sample)) return 0;
  const s = sample < -1 ? -1 : sample > 1 ? 1 : sample;
  return s < 0 ? Math.round(s * 32768) : Math.round(s * 32767);
}

// Collects blocks of float samples as 16-bit, up to a limit of frames.
export class SoundRecorder {
  constructor(channelCount, sampleRate, limitSeconds = 300) {
    this.channelCount = channelCount;
    this.sampleRate = sampleRate;
    this.limitFrames = Math.round(limitSeconds * sampleRate);
    this.blocks = [];
    this.frames = 0;
    this.full = false;
  }

  // blocks: one Float32Array per channel. Returns false once the limit is reached.
  add(blocks) {
    if (this.full) return false;
    const room = this.limitFrames - this.frames;
    const n = Math.min(blocks[0].length, room);
    this.blocks.push(blocks.map((b) => Int16Array.from(b.subarray(0, n), (s) => toInt16(s))));
    this.frames += n;
    if (this.frames >= this.limitFrames) this.full = true;
    return !this.full;
  }

  wav() {
    const channels = [];
    for (let c = 0; c < this.channelCount; c++) {
      const joined = new Int16Array(this.frames);
      let at = 0;
      for (const block of this.blocks) { joined.set(block[c], at); at += block[c].length; }
      channels.push(joined);
    }
    return encodeWav(channels, this.sampleRate);
  }
}
