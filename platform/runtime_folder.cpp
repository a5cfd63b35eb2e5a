#include "platform/runtime_folder.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

namespace tonavirk {

namespace {

std::string withSlash(std::string folder) {
    if (folder.back() != '/') folder += '/';
    return folder;
}

// A runtime folder shared with other users (or not ours) would let them reach our socket.
bool privateFolder(const char* path) {
    if (!path || path[0] != '/') return false;
    struct stat st;
    if (stat(path, &st) != 0 || !S_ISDIR(st.st_mode)) return false;
    return st.st_uid == geteuid() && (st.st_mode & 077) == 0;
}

}  // namespace

std::string runtimeFolderFrom(const char* xdgRuntimeDir, const char* tmpDir) {
    if (privateFolder(xdgRuntimeDir)) return withSlash(xdgRuntimeDir);
    if (tmpDir && tmpDir[0] != '\0') return withSlash(tmpDir);
    return "/tmp/";
}

std::string runtimeFolder() {
    return runtimeFolderFrom(std::getenv("XDG_RUNTIME_DIR"), std::getenv("TMPDIR"));
}

}  // namespace tonavirk
