#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# Lints the tree's shell, Python or JavaScript, as the format and tidy tests do its C++:
#   run.sh shell|python|js SOURCE_DIR
# shell: shellcheck on every tracked script; python: flake8 (settings in .flake8);
# js: ESLint (tests/lint/eslint.config.mjs), installed here from package-lock.json with
# npm ci when the lock changed, from npm's cache where it has the packages.
set -euo pipefail
what=${1:?usage: run.sh shell|python|js SOURCE_DIR}
cd "${2:?usage: run.sh shell|python|js SOURCE_DIR}"

case "$what" in
  shell)
    scripts=()
    while IFS= read -r file; do
      case "${file##*/}" in
        *.sh) scripts+=("$file") ;;
        *.*) ;;
        *) if head -n 1 "$file" | grep -qE '^#!.*(ba|da)?sh\b'; then scripts+=("$file"); fi ;;
      esac
    done < <(git ls-files)
    shellcheck --external-sources "${scripts[@]}"
    echo "shellcheck: ${#scripts[@]} scripts clean"
    ;;
  python)
    mapfile -t files < <(git ls-files '*.py')
    flake8 "${files[@]}"
    echo "flake8: ${#files[@]} files clean"
    ;;
  js)
    lint=tests/lint
    if ! cmp -s "$lint/package-lock.json" "$lint/node_modules/.tonavirk-lock" 2>/dev/null; then
      (cd "$lint" && npm ci --prefer-offline --no-audit --no-fund --loglevel=error)
      cp "$lint/package-lock.json" "$lint/node_modules/.tonavirk-lock"
    fi
    mapfile -t files < <(git ls-files '*.js' '*.mjs')
    "$lint/node_modules/.bin/eslint" --max-warnings 0 -c "$lint/eslint.config.mjs" "${files[@]}"
    echo "eslint: ${#files[@]} files clean"
    ;;
  *) echo "usage: run.sh shell|python|js SOURCE_DIR" >&2; exit 2 ;;
esac
