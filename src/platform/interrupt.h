// The interrupt signal: the first one asks the run to stop at the next module step, so that the
// outputs are finished normally; the second ends the process at once with status 0.
#pragma once

namespace krv::platform {

// The handler itself: counts SIGINT; the second one calls _exit(0). Async-signal-safe.
void on_sigint(int signal);

// Installs on_sigint for SIGINT; it stays installed for later interrupts.
void install_interrupt_handler();

// How many interrupts arrived; the schedulers stop when it is not 0. Lock-free.
int interrupt_count();
// Sets the count, as if that many interrupts had arrived; tests stand for interrupts with it.
void set_interrupt_count(int count);

}  // namespace krv::platform
