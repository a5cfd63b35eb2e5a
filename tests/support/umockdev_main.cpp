// SPDX-License-Identifier: GPL-3.0-or-later
#include "support/umockdev_testbed.h"

// Runs the tests, first restarting this binary with umockdev's preload when it is missing.
int main(int argc, char** argv) {
    return tonavirk::testing::umockdevMain(argc, argv);
}
