#include "platform/thread.h"

#include "platform/fpmode.h"

#include <sys/resource.h>

namespace krv::platform {

std::thread start_thread(std::function<void()> body) {
    return std::thread([body = std::move(body)] {
        set_run_fp_modes();
        body();
    });
}

long involuntary_switches() {
#ifdef RUSAGE_THREAD
    rusage usage{};
    if (getrusage(RUSAGE_THREAD, &usage) == 0) return usage.ru_nivcsw;
#endif
    return 0;
}

}  // namespace krv::platform
