// KRVmain: start-up, the command line, the hand-over to processing, the finish, and the
// mapping of every failure to an exit code (console) or to an exception (host).
#include "driver/krv.h"

#include <atomic>
#include <cstring>
#include <exception>
#include <mutex>
#include <optional>

#include "driver/checkpar.h"
#include "driver/leccmd.h"
#include "norvix/norvix_error.h"
#include "platform/fpmode.h"
#include "platform/system.h"
#include "runtime/krverror.h"
#include "runtime/langmessages.h"
#include "runtime/outcallbacks.h"
#include "runtime/settings/globals.h"

namespace {

// Carries one job from its arguments to an exit code or a returned settings object. KRVmain sets
// up the process-wide callbacks once, then has read_command_line fill a CommandLineRun, which owns
// the settings until they are freed or released to the caller. The processing function, reached
// through an atomic pointer that can be swapped, works on those settings. A failure up to that
// point is rethrown to a host or, in a console run, turned into an exit code; the outputs are
// finished only while that code is still 0. Patches go before the settings object that holds them.
constexpr const char* kSignature = "KRVmain(int argc, const char* const* argv,bool autonomousMode)";

std::atomic<ProcessingFunction> gProcessing{run_processing};
std::once_flag gProcessSetUp;

void show_status(Globals* settings, const char* text) {
    if (!is_quiet()) output_callbacks().status(settings, text);
}

// An empty string gives true because the loop never runs. A sign gives false, so "-mt -5" counts
// one thread argument, not two.
bool only_digits(const char* text) {
    for (; *text; ++text)
        if (*text < '0' || *text > '9') return false;
    return true;
}

void print_verbose(const CommandLineRun& run) {
    const Globals& g = *run.settings;
    print_info("%s\n", g.mCommandLine.c_str());
    print_version_banner();
    print_param_line("executable dir : %s ", run.executableDir.c_str());
    print_param_line("sse support  : %d simple %d", g.mVectorCode[0], g.mVectorCode[2]);
    print_param_line("sse2 support : %d simple %d", g.mVectorCode[1], g.mVectorCode[3]);
    print_param_line("num thread limit  : %d ", g.mProc.mThreads);
}

// A host receives the program's own exceptions unchanged and every other one as a KRVError.
[[noreturn]] void rethrow_for_host() {
    // The bare throw needs an exception being handled, so call this only from inside a catch
    // block; otherwise std::terminate runs. Handlers are tried in order, so the general ones stay
    // last.
    try {
        throw;
    } catch (const krv::KRVError&) {
        throw;
    } catch (const norvix::error&) {
        throw krv::KRVError(std::string("Korvane::norvix::error caught \n"), 48, -1);
    } catch (const std::exception&) {
        throw krv::KRVError(std::string("Korvane::Unknown std::exception caught  \n"), 48, -1);
    } catch (...) {
        throw krv::KRVError(std::string("Korvane::Unknown Internal Error  \n"), 48, -1);
    }
}

}  // namespace

CommandLineRun::CommandLineRun() = default;
CommandLineRun::~CommandLineRun() = default;

PrescanCounts prescan_arguments(int argc, const char* const* argv) {
    PrescanCounts counts;
    // Counts words, not options: in "-mt 4 -v" the number is counted along with "-mt" and matches
    // nothing on its own turn, so total() is 3, which equals argc - 1.
    for (int i = 1; i < argc; ++i) {
        const char* argument = argv[i];
        if (std::strncmp(argument, "-h", 2) == 0) ++counts.help;
        if (std::strncmp(argument, "-xp_pipe", 8) == 0) ++counts.pipe;
        if (std::strcmp(argument, "-mt") == 0) {
            ++counts.threads;
            if (i + 1 < argc && only_digits(argv[i + 1])) ++counts.threads;
        }
        if (std::strcmp(argument, "-nmt") == 0) ++counts.threads;
        if (std::strcmp(argument, "-v") == 0 || std::strcmp(argument, "-vv") == 0) ++counts.verbosity;
    }
    return counts;
}

void read_command_line(int argc, const char* const* argv, CommandLineRun& run) {
    krv::platform::find_executable_dir(argc > 0 ? argv[0] : nullptr, run.executableDir);
    const PrescanCounts counts = prescan_arguments(argc, argv);
    run.startTime = krv::platform::clock_seconds();
    run.settings = std::make_unique<Globals>();
    // Only arguments the pre-scan knows: no pre-pass, no status, and a complete scan ends the run.
    const bool controlOnly = counts.total() == argc - 1;
    // With no arguments both sides of the comparison are 0, so an empty command line is
    // control-only too.
    if (!controlOnly) {
        leccmd_initverb(argc, argv);
        if (counts.help == 0) show_status(run.settings.get(), "Initializing...");
    }
    lang_loadmessages(run.executableDir, "english");
    run.settings->setCommandLine(argc, argv);
    run.parseResult = leccmd_parse(argc, argv, *run.settings, controlOnly);
}

int report_failure() {
    try {
        // Rethrows the current exception to sort it by type. Only a KRVError brings its own exit
        // value; the others end in -1.
        throw;
    } catch (const krv::KRVError& e) {
        print_info("%s\n", e.what());
        return e.exitValue();
    } catch (const norvix::error& e) {
        print_info("norvix::error <%s> \n", e.what());
    } catch (const std::exception& e) {
        print_info("std::exception caught <%s> \n", e.what());
    } catch (...) {
        print_info("unknown exception caught <...> \n");
    }
    return -1;
}

ProcessingFunction set_processing_function(ProcessingFunction function) {
    // Null puts run_processing back, so a caller can undo a swap without having kept the old
    // pointer.
    return gProcessing.exchange(function ? function : run_processing);
}

Globals* KRVmain(int argc, const char* const* argv, bool autonomousMode) {
    // Runs once per process, so the autonomousMode of the first call chooses the callbacks for
    // later calls too.
    std::call_once(gProcessSetUp, [autonomousMode] {
        sdif_library_setup();
        install_output_callbacks(autonomousMode);
    });
    // Held in an optional so that the finish can end the guard before the exit callback, which may
    // not return.
    std::optional<krv::platform::FpuModeGuard> guard(std::in_place, kSignature);
    CommandLineRun run;
    int exitCode = 0;
    try {
        read_command_line(argc, argv, run);
        if (run.parseResult == 1) {
            show_status(run.settings.get(), lang_getmessage("krv:terminate"));
            run.settings.reset();
            set_error_stream("stderr");
            output_callbacks().exit(0);
            return nullptr;
        }
        Globals& g = *run.settings;
        set_trace(g.mVerbose != 0);
        if (g.mVerbose) print_verbose(run);
        checkpar(g);
        if (g.mNumChannels == 0) g.mNumChannels = 1;
        // On true the caller takes over the settings; release() keeps the destructor of run from
        // deleting them, and the finish below is skipped.
        if (gProcessing.load()(g, autonomousMode)) return run.settings.release();
    } catch (...) {
        // The patches are discarded first, while run still owns the settings; the rethrow then
        // leaves the function and the destructor of run deletes them.
        if (!autonomousMode) {
            if (run.settings) discard_patches(run.settings.get());
            rethrow_for_host();
        }
        exitCode = report_failure();
    }

    // The finish. A failed run closes its outputs as they stand: no normalisation, and the
    // input file is never written back.
    if (run.settings) {
        if (exitCode == 0) {
            // Completing the files can still fail after a good run, and the exit code is then
            // replaced by that of the failure.
            try {
                const OutputParams& out = run.settings->mOutput[0];
                if (out.mNormalize)
                    show_status(run.settings.get(), lang_getmessage("krv:normalizing"));
                else if (out.mInPlace)
                    show_status(run.settings.get(), lang_getmessage("krv:updatingoutput"));
                release_patches(run.settings.get());
                print_info(lang_getmessage("krv:totaltime"), krv::platform::clock_seconds() - run.startTime);
            } catch (...) {
                exitCode = report_failure();
            }
        }
        discard_patches(run.settings.get());  // what a failure left behind
        run.settings.reset();
    }
    show_status(nullptr, lang_getmessage("krv:terminate"));
    guard.reset();
    if (autonomousMode) set_error_stream("stderr");
    output_callbacks().exit(exitCode);
    return nullptr;
}
