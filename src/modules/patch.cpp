/*
 * Builds chains of shared, reference-counted modules and wires a module's input to the output
 * frame of the one before it. A chain starts from its head, grows at the end, and can take in a
 * second chain through a mixer that reads both outputs. The order of the entries matters, because
 * the last one supplies the frame for the next connection.
 */
#include "modules/patch.h"

#include <memory>
#include <new>

#include "modules/connexion.h"
#include "modules/mixers/mixer.h"
#include "modules/module.h"
#include "runtime/langmessages.h"

Patch::~Patch() {
    for (Module* module : mModules) {
        // A module listed in two patches has count 2: the first destructor leaves it at 1, the
        // second deletes it.
        if (--module->mRefCount <= 0) delete module;
    }
    mModules.clear();
}

void Patch::store(Module* module) {
    module->mTrace = mTrace;
    // Must precede the push, while last() is still the predecessor.
    if (!empty() && mConnecting) module->connect(last()->mOutFrame);
    mModules.push_back(module);
    ++module->mRefCount;
    ++mCount;
}

Patch* new_patch(Module* first) {
    try {
        auto patch = std::make_unique<Patch>();
        patch->store(first);
        return patch.release();
    } catch (const std::bad_alloc& e) {
        fatal_error(lang_getmessage("general:bad_alloc"), "new_patch", e.what());
    }
}

Patch* pushModule(Patch* patch, Module* module) {
    if (patch->mTrace) print_warning(lang_getmessage("patch:pushtrace"), module->mDescription);
    // A refused module gains no reference, so the patch will not delete it.
    if (module->mKind == kKindInput) {
        print_warning("\n*** WARNING: %s\n", lang_getmessage("patch:nothead"));
        return patch;
    }
    patch->store(module);
    return patch;
}

Patch* appendPatch(Patch* patch, Patch* other) {
    if (!patch->empty() && !other->empty()) other->first()->connect(patch->last()->mOutFrame);
    // Bypasses store(), so links inside the other chain and the modules' trace flags stay as they
    // were.
    for (Module* module : other->mModules) {
        patch->mModules.push_back(module);
        ++module->mRefCount;
    }
    patch->mCount += other->mCount;
    return patch;
}

Patch* add_patch(Module* mixer, Patch* second, Patch* main, bool appended) {
    if ((mixer->mType & kModuleFamilyMask) != kModuleFamilyMixer)
        fatal_error("\n*** ERROR: %s\n", lang_getmessage("patch:nomixer"));
    if (main->empty() || second->empty()) fatal_error("\n*** ERROR: %s\n", lang_getmessage("patch:mix_patch_empty"));
    // Both frames are taken before appending, which changes main->last().
    DataFrame* left = main->last()->mOutFrame;
    DataFrame* right = second->last()->mOutFrame;
    if (left->mLimit != right->mLimit) fatal_error("\n*** ERROR: %s\n", lang_getmessage("patch:outsizedifferent"));
    Module_Mixer* mix = module_cast<Module_Mixer>(mixer);
    if (!mix) fatal_error(lang_getmessage("general:dynamiccast"), "add_patch", "Mixer");

    // The second input's channel follows the state of the first input's last frame.
    main->last()->mSavedInfo = std::make_unique<FrameHeaderBase>();
    // Non-owning pointer: main's last module keeps the header and must outlive its use here.
    second->first()->mPeerInfo = main->last()->mSavedInfo.get();

    mix->mInFrame = left;
    mix->mInFrameRight = right;
    left->mReaders.push_back(mix);
    right->mReaders.push_back(mix);
    mix->mKind = kKindMixer;

    mix->mOutFrame = new_dataframe(left->mLimit, 0, true);
    mix->mOutFrame->mWriter = mix;
    mix->mOutFrame->mHeader.mSampleRate = left->mHeader.mSampleRate;
    // A limit of 1026 gives fftSize 1024; at 44100 Hz, binWidth is about 43.
    mix->fftSize = left->mLimit - 2;
    mix->binWidth = left->mHeader.mSampleRate / mix->fftSize;
    mix->mTrack = 0;

    // Skipped when already appended, since repeating it would duplicate entries and references.
    if (!appended) appendPatch(main, second);
    main->store(mix);
    return main;
}

void printPatch(Patch* patch) {
    static const char* const kRule = "---------------------------------------------------\n";
    print_info("\n");
    print_info("%s", kRule);
    for (Module* module : patch->mModules) module->printParams();
    print_info("\n\n");
    print_info("%s", kRule);
    print_info("\n");
}
