#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# Builds the default preset and packs it into build/tonavirk_<version>_<arch>.deb,
# from the same install rules as `cmake --install`, with /usr as the prefix.
set -euo pipefail
cd "$(dirname "$0")/.."

./scripts/install-deps.sh run
cmake --preset default -DTONAVIRK_WERROR=OFF >/dev/null
cmake --build --preset default -j "$(nproc)"
rm -f build/tonavirk_*.deb
cpack --config build/default/CPackConfig.cmake -B build >/dev/null
ls build/tonavirk_*.deb
