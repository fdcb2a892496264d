// Worker threads start with the run's floating-point modes.
#pragma once

#include <functional>
#include <thread>

namespace krv::platform {

std::thread start_thread(std::function<void()> body);

// How often the calling thread has been taken off its core while it could still run (preempted);
// 0 where the system does not tell.
long involuntary_switches();

// A hint inside a polling loop: the core waits a little and lets the other side's write through.
inline void cpu_relax() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#else
    std::this_thread::yield();
#endif
}

}  // namespace krv::platform
