// The interrupt signal: the first one asks the run to stop, the second ends the process at once.
#pragma once

namespace krv::platform {

// Installs the handler. `onFirst` is called from the signal handler on the first interrupt and
// must only touch lock-free atomics. The second interrupt ends the process with status 0.
void install_interrupt_handler(void (*onFirst)());

// How many interrupts arrived since the handler was installed.
int interrupt_count();
// Sets the count, as if that many interrupts had arrived; tests stand for interrupts with it.
void set_interrupt_count(int count);

}  // namespace krv::platform
