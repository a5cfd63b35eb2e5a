// SPDX-License-Identifier: GPL-3.0-or-later
// The rig's own check: under umockdev's preload, threads with every signal blocked
// making file calls must never leave their mask on a thread that blocks nothing.
// Exits 1 if the main thread's mask changed, or if the guard or umockdev is missing.
#define _GNU_SOURCE
#include <dlfcn.h>
#include <pthread.h>
#include <signal.h>
#include <stdatomic.h>
#include <stdio.h>
#include <unistd.h>

enum { kBlockedThreads = 3, kCalls = 300000 };
static atomic_int done;

static void* fileCallsWithAllBlocked(void* arg) {
    (void)arg;
    sigset_t all;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, NULL);
    while (!atomic_load(&done)) access("/sys/class/power_supply", F_OK);
    return NULL;
}

int main(void) {
    if (!dlsym(RTLD_DEFAULT, "tonavirk_sigmask_guard_active")) {
        fprintf(stderr, "the signal-mask guard is not preloaded\n");
        return 1;
    }
    if (!dlsym(RTLD_DEFAULT, "ioctl_tree_execute")) {  // only umockdev's preload has it
        fprintf(stderr, "not under umockdev's preload\n");
        return 1;
    }
    sigset_t none;
    sigemptyset(&none);
    pthread_sigmask(SIG_SETMASK, &none, NULL);
    pthread_t threads[kBlockedThreads];
    for (int i = 0; i < kBlockedThreads; ++i) pthread_create(&threads[i], NULL, fileCallsWithAllBlocked, NULL);
    long changed = 0;
    for (long n = 0; n < kCalls; ++n) {
        access("/sys/class/power_supply", F_OK);
        sigset_t now;
        pthread_sigmask(SIG_BLOCK, NULL, &now);
        if (sigismember(&now, SIGUSR1)) {
            ++changed;
            pthread_sigmask(SIG_SETMASK, &none, NULL);
        }
    }
    atomic_store(&done, 1);
    for (int i = 0; i < kBlockedThreads; ++i) pthread_join(threads[i], NULL);
    printf("%ld of %d file calls left the main thread with another thread's signal mask\n", changed, kCalls);
    return changed ? 1 : 0;
}
