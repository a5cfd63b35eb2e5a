#pragma once

#include <string>

namespace tonavirk {

// The per-user folder for the app's sockets, ending in "/": $XDG_RUNTIME_DIR when it
// is a folder of ours that nobody else can enter, else $TMPDIR, else /tmp.
std::string runtimeFolder();

// The same choice from given values (null when unset); for tests.
std::string runtimeFolderFrom(const char* xdgRuntimeDir, const char* tmpDir);

}  // namespace tonavirk
