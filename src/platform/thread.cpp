/*
 * Wraps the body so that the new thread sets its own floating-point modes before running it.
 */
#include "platform/thread.h"

#include "platform/fpmode.h"

namespace krv::platform {

std::thread start_thread(std::function<void()> body) {
    return std::thread([body = std::move(body)] {
        set_run_fp_modes();
        body();
    });
}

}  // namespace krv::platform
