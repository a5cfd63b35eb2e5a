# SPDX-License-Identifier: GPL-3.0-or-later
"""Fails when a source file of the tree lacks its SPDX licence line.

    spdx_lines.py SOURCE_DIR

Sources are C, C++, JavaScript, Python, shell and CMake files, and scripts without an
extension that start with a shebang. The line must be among a file's first three
(after a shebang). Recorded data (fixtures, fuzzing corpora), the layer check's tree of
wrong includes and build output are not sources.
"""

import os
import sys

LINE = "SPDX-License-Identifier: GPL-3.0-or-later"
EXTENSIONS = {".c", ".cc", ".cpp", ".h", ".hpp", ".js", ".mjs", ".py", ".sh", ".cmake"}
SKIPPED = {".git", "build", "node_modules", "fixtures", "corpus", "motion_corpus", "wrong_tree"}


def is_source(path):
    name = os.path.basename(path)
    if name == "CMakeLists.txt" or os.path.splitext(name)[1] in EXTENSIONS:
        return True
    if "." in name or not os.access(path, os.X_OK):
        return False
    with open(path, "rb") as f:
        return f.read(2) == b"#!"


def has_line(path):
    with open(path, errors="replace") as f:
        head = [f.readline() for _ in range(3)]
    return any(LINE in line for line in head)


def missing(root):
    for folder, subfolders, files in os.walk(root):
        subfolders[:] = sorted(s for s in subfolders if s not in SKIPPED and not s.startswith("build"))
        for name in sorted(files):
            path = os.path.join(folder, name)
            if os.path.isfile(path) and is_source(path) and not has_line(path):
                yield os.path.relpath(path, root)


def main():
    if len(sys.argv) != 2:
        sys.exit("usage: spdx_lines.py SOURCE_DIR")
    lacking = list(missing(sys.argv[1]))
    for path in lacking:
        print("no '%s' line: %s" % (LINE, path))
    print("%d source files lack their licence line" % len(lacking) if lacking
          else "every source file has its licence line")
    sys.exit(1 if lacking else 0)


if __name__ == "__main__":
    main()
