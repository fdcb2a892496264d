#include "platform/interrupt.h"

#include <signal.h>
#include <unistd.h>

#include <atomic>

namespace krv::platform {

namespace {
std::atomic<int> gInterrupts{0};
std::atomic<void (*)()> gOnFirst{nullptr};

extern "C" void onInterrupt(int) {
    int previous = gInterrupts.fetch_add(1);
    if (previous == 0) {
        if (auto cb = gOnFirst.load()) cb();
    } else {
        _exit(0);
    }
}
}  // namespace

void install_interrupt_handler(void (*onFirst)()) {
    gOnFirst.store(onFirst);
    struct sigaction action = {};
    action.sa_handler = onInterrupt;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    sigaction(SIGINT, &action, nullptr);
}

int interrupt_count() { return gInterrupts.load(); }

void set_interrupt_count(int count) { gInterrupts.store(count); }

}  // namespace krv::platform
