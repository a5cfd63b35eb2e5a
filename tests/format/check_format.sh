#!/bin/sh
# SPDX-License-Identifier: GPL-3.0-or-later
# Checks that the tree's C and C++ sources follow .clang-format, but for the files listed
# in not_yet_formatted.txt. Prints each file that differs; exits 1 when any does.
set -eu
root=${1:-$(cd "$(dirname "$0")/../.." && pwd)}
skip="$(dirname "$0")/not_yet_formatted.txt"
tool=${CLANG_FORMAT:-clang-format}
cd "$root"
status=0
for file in $(git ls-files '*.c' '*.cpp' '*.h'); do
  if grep -qxF "$file" "$skip"; then continue; fi
  if ! "$tool" --dry-run -Werror "$file" >/dev/null 2>&1; then
    echo "$file: not formatted (run: $tool -i $file)"
    status=1
  fi
done
exit $status
