// SPDX-License-Identifier: GPL-3.0-or-later
// Writes the channel catalogue as the page loads it (lib/catalogue.json), at build time,
// so that the page names a channel this machine lacks without a copy of its own.
//
//   tonavirk-catalogue-json FILE
#include <cstdio>
#include <fstream>

#include "bridge/channel_catalogue.h"

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s FILE\n", argv[0]);
        return 2;
    }
    std::ofstream out(argv[1], std::ios::trunc);
    out << tonavirk::catalogueJson().dump(1) << '\n';
    out.close();
    if (!out) {
        std::fprintf(stderr, "%s: cannot write %s\n", argv[0], argv[1]);
        return 1;
    }
    return 0;
}
