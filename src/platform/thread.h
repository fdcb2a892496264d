// Worker threads start with the run's floating-point modes.
#pragma once

#include <functional>
#include <thread>

namespace krv::platform {

std::thread start_thread(std::function<void()> body);

}  // namespace krv::platform
