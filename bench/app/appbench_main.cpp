// SPDX-License-Identifier: GPL-3.0-or-later
// The whole app with a benchmark reader table, for bench/app/run.sh.
// Usage: tonavirk-appbench clock|none
//   clock  the app's readers and a reader that emits its own emit time
//   none   no reader with channels: the delivery timer alone once the page starts
// The page is the "web" folder beside this executable, as for the app.

#include <gtk/gtk.h>

#include <cstdio>
#include <cstring>

#include "app/app_delegate.h"
#include "app/reader_table.h"
#include "bench/app/clock_reader.h"

int main(int argc, char** argv) {
    tonavirk::Bridge::Readers readers;
    if (argc == 2 && std::strcmp(argv[1], "clock") == 0) {
        readers = tonavirk::makeReaderTable();
        readers.push_back(tonavirk::bench::ClockReader::create());
    } else if (argc == 2 && std::strcmp(argv[1], "none") == 0) {
        readers.push_back(tonavirk::EmptyReader::create());
    } else {
        std::fprintf(stderr, "usage: %s clock|none\n", argv[0]);
        return 2;
    }
    GtkApplication* app = gtk_application_new("org.tonavirk.Tonavirk", G_APPLICATION_DEFAULT_FLAGS);
    auto* delegate = new tonavirk::AppDelegate(std::move(readers));
    delegate->attach(app);
    int status = g_application_run(G_APPLICATION(app), 0, nullptr);
    delete delegate;
    g_object_unref(app);
    return status;
}
