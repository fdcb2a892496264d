// The SDIF file that the data outputs of all channels share, the queue of frames that wait to be
// written into it, and the guard that turns the errors of an SDIF routine into the run's reports.
#pragma once

#include <memory>
#include <new>
#include <string>

#include "PELMAR_SDIF/pelmar/sdifentity.h"
#include "runtime/krvqueue.h"
#include "runtime/langmessages.h"

class Globals;

// Frames held back until their time comes; the queue owns them.
using PendingSdifFrames = KRVQueue<Pelmar::SDIFFrame*>;

// One writer's share of the run's SDIF file. The first writer that attaches creates the file
// object in the settings; the last share that goes closes it, whatever order the writers go in.
class SharedSdifOutput {
public:
    SharedSdifOutput() = default;
    // Drops the share quietly: never throws.
    ~SharedSdifOutput();
    SharedSdifOutput(const SharedSdifOutput&) = delete;
    SharedSdifOutput& operator=(const SharedSdifOutput&) = delete;

    void attach(Globals* settings);
    bool attached() const { return mFile != nullptr; }

    // The stages of a run. All writers use the file from one thread in each stage: the data
    // outputs of all channels sit in one thread part, and the stages follow one another.
    enum Stage { kSetUp, kRunning, kFinishing };
    // Records the thread of a new stage, or checks (in debug builds) that it is the stage's.
    void enterStage(Stage stage);

    // The file; only ever used from the stage's thread (checked in debug builds).
    Pelmar::SDIFEntity& file();
    // The pending frames, created empty on the first call.
    PendingSdifFrames& pending();
    bool hasPending() const;

    // The finishing of a complete run: the pending frames in queue order, then the queue goes.
    void writePending();
    // Closes the file; a close that cannot complete the file throws.
    void close();

private:
    void checkThread() const;

    Globals* mSettings = nullptr;
    std::shared_ptr<Pelmar::SDIFEntity> mFile;
};

// Runs body; an error inside becomes the fatal report of its kind with the routine's context:
// a frame-size error "general:sdifwriteframe", another SDIF error "general:sdifexception", no
// memory "general:bad_alloc", anything else (a fatal error raised inside included)
// "general:exception".
template <class Body>
void sdif_guard(const char* context, Body&& body) {
    try {
        body();
    } catch (const Pelmar::SDIFFrameHeaderSizeError& error) {
        fatal_error(lang_getmessage("general:sdifwriteframe"), context, error.GetFileName().c_str());
    } catch (const Pelmar::SDIFException& error) {
        fatal_error(lang_getmessage("general:sdifexception"), context, error.GetFileName().c_str(), error.what());
    } catch (const std::bad_alloc& error) {
        fatal_error(lang_getmessage("general:bad_alloc"), context, error.what());
    } catch (const std::exception& error) {
        fatal_error(lang_getmessage("general:exception"), context, error.what());
    }
}
