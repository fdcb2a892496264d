// The processing part of a run: graph, thread parts, worker threads, the run of the first part
// and the release of the chains.
#include <atomic>
#include <cstring>
#include <exception>
#include <system_error>
#include <vector>

#include "driver/krv.h"
#include "driver/krv_graph.h"
#include "modules/module.h"
#include "modules/odata/ocanal-mem.h"
#include "modules/odata/ocanal.h"
#include "modules/partpatch.h"
#include "modules/patch.h"
#include "platform/thread.h"
#include "runtime/krverror.h"
#include "runtime/langmessages.h"
#include "runtime/outcallbacks.h"
#include "runtime/settings/globals.h"

using krv_2_99_94::InternalError;

namespace {

constexpr const char* kContext = "<<KRVmain::>>\n";

std::atomic<PartThreadStarter> gStarter{start_part_thread};

// The parts from `first` on are running: stop them and wait for their threads. Part first - 1
// never started; running it with a stop request ends at once and goes through its end
// sequence, which releases the junctions into the started parts and joins them in turn.
void stop_started_parts(Globals& g, size_t first) {
    g.mStopRequested.store(true);
    PartPatch& unstarted = *g.mThreadParts[first - 1];
    unstarted.mStopAllowed.store(true);
    try {
        unstarted.run(-1);
    } catch (...) {
        // An error of a started part: the thread failure is what gets reported.
    }
}

}  // namespace

void start_part_threads(Globals& g) {
    auto& parts = g.mThreadParts;
    // From the last part down: a part ends by joining the next part's thread, so that thread
    // must be stored before the part starts.
    for (size_t d = parts.size(); d-- > 1;) {
        PartPatch& part = *parts[d];
        if (gStarter.load()(part.mThread, part_thread_main, &part) != 0) {
            if (d + 1 < parts.size()) stop_started_parts(g, d + 1);
            throw InternalError(kContext, lang_getmessage("krv:threadcreationfailed"), -1);
        }
        part.mStarted.store(true);
    }
    parts[0]->mThreadId = std::this_thread::get_id();
    parts[0]->mStarted.store(true);
}

namespace {

// The memory inputs of spectra and analysis frames raise no flag: their mode stands for them.
bool host_exchange(const Globals& g) {
    return g.mMemDataStarted[0][0] || g.mMemDataStarted[0][1] || g.mHostOutput || g.mMemMode != 0;
}

// A memory channel of the command line: only an embedding program can feed or read it.
bool memory_channel(const Globals& g) {
    auto memory = [](const char* name) { return name && std::strcmp(name, "-") == 0; };
    return g.mMemMode != 0 || memory(g.mInput[0].mFileName) || (g.mHasInput2 && memory(g.mInput[1].mFileName)) ||
           memory(g.mProc.mOutName);
}

void delete_chains(Globals& g) {
    for (Patch*& patch : g.mPatches) {
        delete patch;
        patch = nullptr;
    }
    delete g.mCurrentPatch;
    g.mCurrentPatch = nullptr;
}

}  // namespace

PartPatch* part_thread_main(PartPatch* part) {
    if (!part->mStarted.load()) part->mThreadId = std::this_thread::get_id();
    return part->run(-1);
}

int start_part_thread(std::thread& handle, PartThreadRoutine routine, PartPatch* part) {
    try {
        handle = krv::platform::start_thread([routine, part] { routine(part); });
        return 0;
    } catch (const std::system_error&) {
        return 1;
    }
}

PartThreadStarter set_part_thread_starter(PartThreadStarter starter) {
    return gStarter.exchange(starter ? starter : start_part_thread);
}

bool run_processing(Globals& g, bool autonomousMode) {
    // On a console nothing would ever feed or read a memory channel: the graph is built, so that
    // its settings are checked, but without an output file, so that a file named as the output
    // is left as it is.
    const bool consoleMemory = autonomousMode && memory_channel(g);
    build_chains(g, !consoleMemory);
    g.mChannelState[0].assign(static_cast<size_t>(g.mNumChannels), 0);
    if (g.mHasInput2) g.mChannelState[1].assign(static_cast<size_t>(g.mNumChannels), 0);
    if (!is_quiet()) output_callbacks().status(&g, lang_getmessage("krv:processing"));

    if (!P_handle::prepareThreads(&g)) throw InternalError(kContext, "Thread creation failed\n", -1);
    check_memory_output_parts(g);
    start_part_threads(g);
    if (consoleMemory) print_warning("\n*** WARNING: %s\n", lang_getmessage("krv:memoryconsole"));
    if (consoleMemory || host_exchange(g) || !autonomousMode) return true;
    g.mThreadParts[0]->run(-1);
    return false;
}

void release_patches(Globals* settings) {
    if (!settings) return;
    // The outputs outlive their chains for their finishing work: the input channels, released
    // first, leave their files as that work expects them (an in-place input places its read
    // position after the processed segment). The finishing may fail; the outputs go either way.
    std::vector<Module_OCanal*> outputs;
    for (Patch* patch : settings->mPatches) {
        if (!patch) continue;
        for (Module* module : patch->mModules) {
            if (auto* output = module_cast<Module_OCanal>(module)) {
                ++output->mRefCount;
                outputs.push_back(output);
            }
        }
    }
    delete_chains(*settings);
    auto drop = [&outputs] {
        for (Module_OCanal* output : outputs)
            if (--output->mRefCount <= 0) delete output;
        outputs.clear();
    };
    try {
        for (Module_OCanal* output : outputs) output->finishOutput();
    } catch (...) {
        drop();
        throw;
    }
    drop();
}

void end_handed_back_run(Globals* settings) {
    if (!settings) return;
    P_handle::stopRunningParts(settings);
    try {
        release_patches(settings);
    } catch (...) {
        // The graph never ran: there is nothing to finish that could be lost.
    }
    delete settings;
}

void discard_patches(Globals* settings) {
    if (!settings) return;
    try {
        // Normally every worker has ended when the first part returns; never free modules
        // that a thread may still step.
        settings->mStopRequested.store(true);
        for (auto& part : settings->mThreadParts) {
            if (!part) continue;
            part->mStopAllowed.store(true);
            if (part->mThread.joinable()) part->mThread.join();
        }
        delete_chains(*settings);
    } catch (...) {
    }
}

