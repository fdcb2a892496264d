/*
 * Counts SIGINT in one atomic shared by the handler, its readers and tests. The handler decides by
 * the old value: 0 means a first interrupt, anything else ends the process.
 */
#include "platform/interrupt.h"

#include <signal.h>
#include <unistd.h>

#include <atomic>

namespace krv::platform {

namespace {
std::atomic<int> gInterrupts{0};
static_assert(std::atomic<int>::is_always_lock_free, "the signal handler needs a lock-free counter");
}  // namespace

void on_sigint(int signal) {
    if (signal != SIGINT) return;
    // Only async-signal-safe work here: no stdio, no exit handlers.
    if (gInterrupts.fetch_add(1) != 0) _exit(0);
}

void install_interrupt_handler() {
    struct sigaction action = {};
    action.sa_handler = on_sigint;
    sigemptyset(&action.sa_mask);
    // System calls cut short by the first interrupt resume where they can, instead of failing with
    // EINTR.
    action.sa_flags = SA_RESTART;
    sigaction(SIGINT, &action, nullptr);
}

int interrupt_count() { return gInterrupts.load(); }

void set_interrupt_count(int count) { gInterrupts.store(count); }

}  // namespace krv::platform
