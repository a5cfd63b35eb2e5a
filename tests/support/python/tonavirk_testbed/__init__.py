# SPDX-License-Identifier: GPL-3.0-or-later
"""What the tests and benchmarks written in Python share.

  laptop     the simulated laptop: a umockdev testbed, mock BlueZ and polkit (needs
             umockdev's preload and python3-dbusmock; the other modules need neither)
  checks     failures, skips and waiting for a condition
  processes  what /proc says about a process and the ones below it
  session    fresh homes, Xvfb, the app's folder, its window, loopback ports
  collector  a loopback HTTP server that takes what pages post
  catalogue  the channels `tonavirk --catalogue` prints

CMake's tests and the shell scripts put tests/support/python on PYTHONPATH.
"""
