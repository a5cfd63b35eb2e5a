// SPDX-License-Identifier: GPL-3.0-or-later
// Saving files through downloads. The web view keeps only the last of two
// downloads started close together, so saves wait their turn.

const SPACING_MS = 1000;
let queue = Promise.resolve();

export function save(name, data, type) {
  queue = queue.then(() => new Promise((resolve) => {
    const url = URL.createObjectURL(data instanceof Blob ? data : new Blob([data], { type }));
    const link = document.createElement("a");
    link.href = url;
    link.download = name;
    link.hidden = true;
    document.body.append(link);
    link.click();
    link.remove();
    setTimeout(() => { URL.revokeObjectURL(url); resolve(); }, SPACING_MS);
  }));
  return queue;
}

// "20261217-021530": local time, safe in a file name.
export function stamp(date = new Date()) {
  const two = (n) => String(n).padStart(2, "0");
  return `${date.getFullYear()}${two(date.getMonth() + 1)}${two(date.getDate())}-` +
    `${two(date.getHours())}${two(date.getMinutes())}${two(date.getSeconds())}`;
}
