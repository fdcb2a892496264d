#include "runtime/settings/globals.h"

#include "modules/odata/iodatatag.h"
#include "modules/partpatch.h"
#include "modules/patch.h"

namespace {

bool processor_has_sse2() {
#if defined(__SSE2__)
    return true;  // every x86_64 processor
#elif defined(__i386__)
    return __builtin_cpu_supports("sse2");
#else
    return false;
#endif
}

}  // namespace

LateOwned<SWindow> build_analysis_window(const char* windowType, int size);

Globals::Globals() : mWindowBuilder(build_analysis_window) {
    mHostUserData.reserve(50);
    for (int k = 0; k < 2; ++k) {
        mInput[k].mStepList = &mStepLists[k];
        mF0Bpf[k].nanAsZero = true;
        mF0Bpf[k].zeroMode = true;
    }
    const bool sse2 = processor_has_sse2();
    for (bool& flag : mVectorCode) flag = sse2;
}

Globals::~Globals() {
    // A host that deletes the settings while worker threads still run the graph: stop them
    // before anything they use goes, then release the chains so that the outputs are closed.
    if (P_handle::stopRunningParts(this)) {
        for (Patch*& patch : mPatches) {
            delete patch;
            patch = nullptr;
        }
        delete mCurrentPatch;
        mCurrentPatch = nullptr;
    }
    for (auto& records : mPeakSLInfo) records.clear();
}

void Globals::setSharedOutputMutex(bool on) {
    if (mSharedOutputLock == on) return;
    if (on)
        mSharedOutputMutex = std::make_unique<std::mutex>();
    else
        mSharedOutputMutex.reset();
    mSharedOutputLock = on;
}

void Globals::setCommandLine(int argc, const char* const* argv) {
    mCommandLine.clear();
    for (int i = 0; i < argc && argv[i]; ++i) {
        const std::string argument = argv[i];
        if (argument.find(' ') != std::string::npos)
            mCommandLine += '"' + argument + '"';
        else
            mCommandLine += argument;
        mCommandLine += ' ';
    }
}
