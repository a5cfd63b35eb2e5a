// SPDX-License-Identifier: GPL-3.0-or-later
// Preloaded beside umockdev's preload in the simulated-laptop rig.
//
// umockdev 0.17 blocks every signal around each file call it traps and saves the
// thread's mask for the restore in one variable shared by all threads, before taking
// its lock. A thread can then get back another thread's mask: the app's main thread
// ends up with every signal blocked (the mask of a Mesa or GLib worker) and
// JavaScriptCore's collector waits forever to suspend it. Later umockdev releases save
// the mask under the lock. Here each thread keeps the mask it had and gets it back.
#define _GNU_SOURCE
#include <dlfcn.h>
#include <link.h>
#include <signal.h>
#include <stdint.h>
#include <string.h>

typedef int (*sigmask_fn)(int, const sigset_t*, sigset_t*);

// Lets a check tell that the guard is loaded.
int tonavirk_sigmask_guard_active = 1;

static sigmask_fn real_sigmask;
static uintptr_t preload_start, preload_end;  // umockdev preload's code
static __thread int saved_valid;
static __thread sigset_t saved;

static int find_preload(struct dl_phdr_info* info, size_t size, void* data) {
    (void)size;
    (void)data;
    if (!info->dlpi_name || !strstr(info->dlpi_name, "libumockdev-preload")) return 0;
    for (int i = 0; i < info->dlpi_phnum; ++i) {
        const ElfW(Phdr)* ph = &info->dlpi_phdr[i];
        if (ph->p_type != PT_LOAD || !(ph->p_flags & PF_X)) continue;
        const uintptr_t start = info->dlpi_addr + ph->p_vaddr;
        if (!preload_start || start < preload_start) preload_start = start;
        if (start + ph->p_memsz > preload_end) preload_end = start + ph->p_memsz;
    }
    return 1;
}

// ISO C has no cast from dlsym's object pointer to a function pointer; POSIX
// guarantees the two have one representation, so the address is copied as bytes.
static void find_real_sigmask(void) {
    void* sym = dlsym(RTLD_NEXT, "pthread_sigmask");
    memcpy(&real_sigmask, &sym, sizeof real_sigmask);
}

// Every preloaded library is mapped before any constructor runs.
__attribute__((constructor)) static void init(void) {
    find_real_sigmask();
    dl_iterate_phdr(find_preload, NULL);
}

int pthread_sigmask(int how, const sigset_t* set, sigset_t* old) {
    if (!real_sigmask) find_real_sigmask();
    const uintptr_t caller = (uintptr_t)__builtin_return_address(0);
    if (caller >= preload_start && caller < preload_end && how == SIG_SETMASK && set) {
        if (old) {  // blocking for a trapped call: keep this thread's own mask
            const int r = real_sigmask(how, set, &saved);
            if (r == 0) {
                *old = saved;
                saved_valid = 1;
            }
            return r;
        }
        if (saved_valid) {  // the restore after it: this thread's mask, not the shared one
            saved_valid = 0;
            return real_sigmask(SIG_SETMASK, &saved, NULL);
        }
    }
    return real_sigmask(how, set, old);
}
