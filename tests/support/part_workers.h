// Starting the thread parts of a graph in a test the way the driver does.
#pragma once

#include "modules/partpatch.h"
#include "platform/thread.h"
#include "runtime/settings/globals.h"

namespace krvtest {

// Parts 1 and up on threads, started last first as the driver does, so that every part finds the
// thread of the part after it already in place. Part 0 is left to the caller's thread.
inline void start_part_workers(Globals& g) {
    for (int d = static_cast<int>(g.mThreadParts.size()) - 1; d >= 1; --d) {
        PartPatch* part = g.mThreadParts[d].get();
        part->mThread = krv::platform::start_thread([part] { part->run(-1); });
        part->mStarted = true;
    }
}

}  // namespace krvtest
