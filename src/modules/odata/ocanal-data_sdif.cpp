/*
 * Lets several writers hold one SDIF file object through shared pointers in the settings, along
 * with a queue of waiting frames and a record of the thread that uses the file in the current
 * stage. attach has to come first, because file, pending and close dereference what it sets.
 */
#include "modules/odata/ocanal-data_sdif.h"

#include <cassert>

#include "runtime/settings/globals.h"

SharedSdifOutput::~SharedSdifOutput() {
    if (!mFile) return;
    // The writer's own share goes first, so that a count of 1 below means the settings alone still
    // hold the file.
    mFile.reset();
    // Only the settings' own share is left: this was the last writer.
    if (mSettings->mSharedSdifOut.use_count() == 1) {
        mSettings->mSharedTransients.reset();
        mSettings->mSharedSdifOut.reset();  // the file object's destructor closes it quietly
    }
}

void SharedSdifOutput::attach(Globals* settings) {
    if (mFile) return;
    mSettings = settings;
    if (!settings->mSharedSdifOut) {
        settings->mSharedSdifOut = std::make_shared<Pelmar::SDIFEntity>();
        settings->mSharedSdifUser.stage = -1;
    }
    mFile = settings->mSharedSdifOut;
    enterStage(kSetUp);
}

void SharedSdifOutput::enterStage(Stage stage) {
    auto& user = mSettings->mSharedSdifUser;
    // Stages only move forward: the first writer to enter kRunning records its thread, and later
    // writers are merely checked against it.
    if (user.stage < stage) {
        user.stage = stage;
        user.thread = std::this_thread::get_id();
    }
    checkThread();
}

void SharedSdifOutput::checkThread() const {
    // The file is shared without a lock.
    assert(mSettings->mSharedSdifUser.thread == std::this_thread::get_id());
}

Pelmar::SDIFEntity& SharedSdifOutput::file() {
    checkThread();
    return *mFile;
}

PendingSdifFrames& SharedSdifOutput::pending() {
    checkThread();
    auto& queue = mSettings->mSharedTransients;
    if (!queue) queue = std::make_shared<PendingSdifFrames>(true);
    return *queue;
}

bool SharedSdifOutput::hasPending() const { return mSettings && mSettings->mSharedTransients; }

void SharedSdifOutput::writePending() {
    if (!hasPending()) return;
    checkThread();
    PendingSdifFrames& queue = *mSettings->mSharedTransients;
    for (Pelmar::SDIFFrame* frame : queue) mFile->WriteFrame(*frame);
    mSettings->mSharedTransients.reset();
}

void SharedSdifOutput::close() {
    checkThread();
    mFile->Close();
}
