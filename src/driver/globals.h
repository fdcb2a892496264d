// The settings-and-state object of one run.
#pragma once

#include <cstdint>
#include <string>

class Globals {
public:
    Globals() = default;
    Globals(const Globals&) = delete;
    Globals& operator=(const Globals&) = delete;

    // Host exchange: status text and progress of an embedded run.
    std::string mStatusText;
    double mProgressFraction = 0.0;
    uint8_t mProgressUpdated = 0;
};
