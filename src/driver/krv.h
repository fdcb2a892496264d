// The driver: one job from the command line to the exit code.
#pragma once

#include <memory>
#include <string>
#include <thread>

#include "runtime/sdif_setup.h"

class Globals;
class PartPatch;

// Runs a job. Autonomous mode (the console program): console output, and the run ends the
// process through the exit callback with its exit code. Embedded mode (a host): exceptions
// reach the caller, and the settings object is returned holding the built graph.
// Result: the settings object when the graph was handed back, else null. argv must outlive it.
// A console run whose graph has memory channels is handed back too (and ended by main).
//
// The host protocol (README, "Embedding"). The host steps part 0 with a bounded cycle count,
// g->mThreadParts[0]->run(1), and touches the exchange members of Globals only between steps:
//   in:  the sample ring mHostSpectrum[k] at mRingWritePos[k] (mMemDataHop[k] new frames per
//        step, mRingWraps[k], mHostNoData[k], mHostReposition[k] / mHostNewPosition[k]); frames
//        it owns in the null slots of mHostFrames[0] (copied, then the slot is nulled); spectra
//        in mHostSpectrum[0]; mHostHop, mHostSegmentGiven, mHostUserData, mFrameExt,
//        mChannelBlock; mHostInputDone ends the input.
//   out: whole frames of mIOBuffer (available, readBlock, readPosition, consume), mMemOutPos,
//        mMemOutRate, mMemClip; tagged objects at the front of mMemTags, each released with
//        pop_front (never deleted); mHostOutput, mMemDataStarted, mMemDataConnected,
//        mStatusText, mProgressFraction.
// With several thread parts the outputs are read once part 0 has returned with status -1.
// The host ends with release_patches(g) and delete g; deleting alone stops the workers first.
Globals* KRVmain(int argc, const char* const* argv, bool autonomousMode);

// The arguments that the driver recognises before anything else is read.
struct PrescanCounts {
    int help = 0;       // beginning with "-h"
    int pipe = 0;       // beginning with "-xp_pipe"
    int threads = 0;    // "-mt" (with a following number made of digits), "-nmt"
    int verbosity = 0;  // "-v", "-vv"
    int total() const { return help + pipe + threads + verbosity; }
};
PrescanCounts prescan_arguments(int argc, const char* const* argv);

// What the driver knows after reading the command line.
struct CommandLineRun {
    std::string executableDir;
    double startTime = 0;
    std::unique_ptr<Globals> settings;
    int parseResult = 0;  // 1: the run is complete (help, version, control options only)
    CommandLineRun();
    ~CommandLineRun();
};

// From the executable folder to the parsed command line: the executable folder, the
// pre-scan, the settings with their defaults, the pre-pass and "Initializing...", the
// catalogue, the command-line text and the parser. Exceptions are left to the caller.
void read_command_line(int argc, const char* const* argv, CommandLineRun& run);

// Prints the exception being handled (call it inside a catch block) as a console run reports
// it, unless quiet, and returns the run's exit code.
int report_failure();

// Builds the chains, cuts them into thread parts, starts the workers and runs the first part,
// or hands the graph back. Returns true when the graph was handed back to the caller.
bool run_processing(Globals& settings, bool autonomousMode);
// Releases the chains of the settings object after a complete run: the outputs first finish
// their files (normalisation, writing back in place), which may throw; then the chains go.
void release_patches(Globals* settings);
// A console run that handed its graph back (in-memory channels): stops the worker threads,
// releases the chains and deletes the settings object.
void end_handed_back_run(Globals* settings);
// Releases the chains of a failed run: worker threads joined, every file closed as it stands,
// no normalisation and no writing back. Never throws.
void discard_patches(Globals* settings);

// The body of every worker thread: runs the thread part to its end.
PartPatch* part_thread_main(PartPatch* part);
using PartThreadRoutine = PartPatch* (*)(PartPatch* part);
// Starts a worker thread (with the run's floating-point modes) that runs routine(part), and
// stores it in handle. 0 on success, non-zero when no thread could be made.
int start_part_thread(std::thread& handle, PartThreadRoutine routine, PartPatch* part);
// Starts a thread for every part but the first, last part first, and marks the first part as
// run by the calling thread. When a start fails, the parts already started are stopped and
// joined, and InternalError is thrown.
void start_part_threads(Globals& settings);
// The starter the driver uses; tests put a failing one in its place. Returns the previous one.
using PartThreadStarter = int (*)(std::thread& handle, PartThreadRoutine routine, PartPatch* part);
PartThreadStarter set_part_thread_starter(PartThreadStarter starter);
// The processing that KRVmain calls; tests put a double in its place. Returns the previous one.
using ProcessingFunction = bool (*)(Globals& settings, bool autonomousMode);
ProcessingFunction set_processing_function(ProcessingFunction function);
