// The finish of a console run and the mapping of failures to statuses. The processing is
// replaced by a double; every case runs KRVmain in a fresh child process, because a console
// run ends the process.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <regex>
#include <stdexcept>
#include <string>
#include <vector>

#include "driver/krv.h"
#include "norvix/norvix_error.h"
#include "runtime/krverror.h"
#include "runtime/langmessages.h"
#include "runtime/outcallbacks.h"
#include "test_support.h"

namespace {

using Double = bool (*)(Globals&, bool);

struct FinishCase {
    const char* name;
    std::vector<const char*> args;
    Double processing;
    std::string err;  // after "Initializing..."; the seconds of the total time read "<s>"
    int status;
};

void PrintTo(const FinishCase& c, std::ostream* os) { *os << c.name; }

const std::string kTotal = "krv:totaltime(<s>)";
const std::string kTerminate = "krv:terminate\n";

bool returns(Globals&, bool) { return false; }
bool stops(Globals&, bool) { kernel_exit(0); }
bool refuses(Globals&, bool) { throw krv::ParameterError("c::", "t", -1); }
bool fails(Globals&, bool) { fatal_error("\n*** ERROR: %s\n", "x"); }
bool norvixFails(Globals&, bool) { throw norvix::error("x"); }
bool stdFails(Globals&, bool) { throw std::runtime_error("boom"); }
bool throwsInt(Globals&, bool) { throw 42; }

const FinishCase kCases[] = {
    {"Normalizing", {"-norm", "o.wav"}, returns, "krv:normalizing\n" + kTotal + kTerminate, 0},
    {"InPlace", {"-inplace"}, returns, "krv:updatingoutput\n" + kTotal + kTerminate, 0},
    {"NormalizingInPlace", {"-norm", "-inplace"}, returns, "krv:normalizing\n" + kTotal + kTerminate, 0},
    {"Plain", {"o.wav"}, returns, kTotal + kTerminate, 0},
    {"KernelExitZero", {"o.wav"}, stops, "\nkrv:prematureterm\nkrv:prematureterm\n" + kTotal + kTerminate, 0},
    {"ParameterError", {"-norm", "o.wav"}, refuses, "Korvane::Parameter Error::c::t\n" + kTerminate, 255},
    {"FatalError", {"o.wav"}, fails, "\n*** ERROR: x\n\n" + kTerminate, 214},
    {"NorvixError", {"o.wav"}, norvixFails, "norvix::error <norvix error: x> \n" + kTerminate, 255},
    {"StdException", {"o.wav"}, stdFails, "std::exception caught <boom> \n" + kTerminate, 255},
    {"Other", {"o.wav"}, throwsInt, "unknown exception caught <...> \n" + kTerminate, 255},
};

class KorvaneFinish : public ::testing::TestWithParam<FinishCase> {};

TEST_P(KorvaneFinish, PrintsAndEndsWithTheStatus) {
    const FinishCase& c = GetParam();
    // The child runs this body again from the start: the log's name must not depend on the process.
    const std::filesystem::path log =
        std::filesystem::path(KRV_BINARY_DIR) / "tests" / (std::string("finish_") + c.name + ".log");
    std::filesystem::remove(log);
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            setenv("KRVADMIN", KRV_ECHO_CATALOGUE, 1);
            set_processing_function(c.processing);
            install_output_callbacks(true);
            set_error_stream(log.c_str());
            std::vector<const char*> argv{"korvane"};
            argv.insert(argv.end(), c.args.begin(), c.args.end());
            KRVmain(static_cast<int>(argv.size()), argv.data(), true);
            std::exit(99);  // a console run never returns here
        },
        testing::ExitedWithCode(c.status), "");
    std::string err = krvtest::read_file(log);
    err = std::regex_replace(err, std::regex(R"(krv:totaltime\([0-9.]+\))"), kTotal);
    EXPECT_EQ(err, "Initializing...\n" + c.err);
    std::filesystem::remove(log);
}

INSTANTIATE_TEST_SUITE_P(Doubles, KorvaneFinish, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
