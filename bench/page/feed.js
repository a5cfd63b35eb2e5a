// SPDX-License-Identifier: GPL-3.0-or-later
// Benchmark load: hands the page the full channel catalogue and readings of
// every channel at its own rate (at most 20 a second), through the page's own receive function,
// as the app's bridge does on a machine that has every sensor.
"use strict";
(function () {
  const C = (id, kind, label, unit, range, adaptive, minSpan, rateHz) => {
    const c = { id, kind, label, adaptive, rateHz };
    if (unit) c.unit = unit;
    if (range) c.range = range;
    if (minSpan) c.minSpan = minSpan;
    return c;
  };
  const channels = [
    C("mac.lid", "lid.angle", "Lid angle", "°", [0, 180], true, 20, 30),
    C("mac.light", "light", "Light", "lx", [0, 10000], true, 30, 2),
    C("mac.chipTemp", "temperature.device", "Chip temperature", "°C", null, true, 3, 1),
    C("mac.battery", "battery", "Battery", "%", [0, 100], false, null, 1),
    C("mac.batteryTemp", "battery.temperature", "Battery temperature", "°C", null, true, 2, 1),
    C("mac.batteryPower", "battery.power", "Power draw", "W", null, true, 2, 1),
    C("mac.charging", "charging", "Plugged in", null, [0, 1], false, null, 1),
    C("mac.thermal", "thermal", "Heat (thermal state)", null, [0, 1], false, null, 1),
    C("mac.cpu", "cpu.load", "CPU load", null, [0, 1], false, null, 2),
    C("mac.memory", "memory.pressure", "Memory in use", null, [0, 1], false, null, 1),
    C("mac.idle", "idle", "Idle time", "s", [0, 120], false, null, 2),
    C("mac.network", "network.rate", "Network traffic", "KB/s", null, true, 50, 1),
    C("mac.wifi", "wifi.rssi", "Wi-Fi signal", "dBm", [-100, -30], false, null, 1),
    C("mac.wifiNoise", "wifi.noise", "Wi-Fi noise", "dBm", null, true, 5, 1),
    C("mac.btDevices", "bluetooth.devices", "Bluetooth devices nearby", null, [0, 30], true, null, 1),
    C("mac.btNearest", "bluetooth.rssi", "Nearest Bluetooth device", "dBm", [-100, -30], false, null, 1),
  ];
  const motion = [
    C("mac.shake", "motion.accel", "Shake", "m/s²", [0, 20], true, 0.4, 50),
    C("mac.rotation", "rotation.rate", "Rotation", "°/s", [0, 360], true, 15, 50),
    C("mac.pitch", "orientation.pitch", "Tilt forward–back", "°", [-90, 90], true, 10, 50),
    C("mac.roll", "orientation.roll", "Tilt left–right", "°", [-90, 90], true, 10, 50),
  ];
  const all = channels.concat(motion);
  // A value per channel that moves within its range, with a little jitter.
  const value = (c, i, t) => {
    const [low, high] = c.range || [0, c.minSpan ? c.minSpan * 4 : 100];
    const wave = 0.5 + 0.4 * Math.sin(t * (0.3 + i * 0.07) + i);
    return low + (high - low) * Math.min(1, Math.max(0, wave + (Math.random() - 0.5) * 0.05));
  };
  function start() {
    const page = window.tonavirkNative;
    if (!page) { setTimeout(start, 50); return; }
    page.receive({ type: "describe", channels, motion: true });
    page.receive({ type: "motion", status: "on", channels: motion });
    // The machine's own readers stop, so that only these readings arrive.
    setTimeout(() => window.webkit.messageHandlers.tonavirk.postMessage({ type: "stop" }), 2000);
    // Each channel at its own rate, at most 20 a second, as the bridge delivers them.
    const t0 = performance.now();
    let tick = 0;
    setInterval(() => {
      const t = (performance.now() - t0) / 1000;
      tick += 1;
      const due = all.filter((c) => tick % Math.max(1, Math.round(20 / Math.min(20, c.rateHz))) === 0);
      page.receive({ type: "readings", r: due.map((c) => [c.id, value(c, all.indexOf(c), t)]) });
    }, 50);
  }
  start();
})();
