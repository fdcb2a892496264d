// KRVmain entered by a host: exceptions reach the caller and the process goes on. A process
// keeps the output callbacks of its first KRVmain call, so these checks have a program of
// their own.
#include <gtest/gtest.h>

#include <cstdlib>
#include <stdexcept>

#include "driver/krv.h"
#include "norvix/norvix_error.h"
#include "runtime/krverror.h"
#include "runtime/settings/globals.h"

namespace {

const bool kEchoCatalogue = setenv("KRVADMIN", KRV_ECHO_CATALOGUE, 1) == 0;

struct ProcessingDouble {
    explicit ProcessingDouble(ProcessingFunction f) : previous(set_processing_function(f)) {}
    ~ProcessingDouble() { set_processing_function(previous); }
    ProcessingFunction previous;
};

Globals* run(std::vector<const char*> args) {
    args.insert(args.begin(), "host");
    return KRVmain(static_cast<int>(args.size()), args.data(), false);
}

// The KRVError that leaves KRVmain.
template <class Error>
Error thrown(std::vector<const char*> args) {
    try {
        run(args);
    } catch (const Error& e) {
        return e;
    }
    ADD_FAILURE() << "nothing thrown";
    return Error(std::string(), 0, 0);
}

TEST(EmbeddedKorvane, FailuresReachTheHost) {
    ASSERT_TRUE(kEchoCatalogue);
    try {
        run({"-z", "o"});
        FAIL();
    } catch (const krv::ParameterError& e) {
        EXPECT_EQ(e.category(), 19);
        EXPECT_EQ(e.exitValue(), -1);
        EXPECT_STREQ(e.what(), "Korvane::Parameter Error::leccmd::\nleccmd:unknownflag : -z\n\n");
    }

    struct Case {
        ProcessingFunction processing;
        const char* message;
    };
    const Case cases[] = {
        {[](Globals&, bool) -> bool { throw std::runtime_error("boom"); },
         "Korvane::Unknown std::exception caught  \n"},
        {[](Globals&, bool) -> bool { throw norvix::error("x"); }, "Korvane::norvix::error caught \n"},
        {[](Globals&, bool) -> bool { throw 42; }, "Korvane::Unknown Internal Error  \n"},
    };
    for (const Case& c : cases) {
        ProcessingDouble processing(c.processing);
        krv::KRVError e = thrown<krv::KRVError>({"o.wav"});
        EXPECT_STREQ(e.what(), c.message);
        EXPECT_EQ(e.category(), 48);
        EXPECT_EQ(e.exitValue(), -1);
    }

    // A failure of the graph reaches the host unchanged: here the input channel's fatal error.
    krv::KRVError e = thrown<krv::KRVError>({"-S", "/nonexistent/in.wav", "o.wav"});
    EXPECT_EQ(e.category(), 17);
    EXPECT_EQ(e.exitValue(), -42);
}

TEST(EmbeddedKorvane, HelpReturnsNothingAndAHandedBackGraphComesWithItsSettings) {
    EXPECT_EQ(run({"-h"}), nullptr);
    ProcessingDouble processing([](Globals& g, bool autonomous) {
        g.mStatusText += autonomous ? "console" : "host";
        return true;
    });
    Globals* settings = run({"-mt", "3", "o.wav"});
    ASSERT_NE(settings, nullptr);
    EXPECT_EQ(settings->mProc.mThreads, 3);
    // The embedded status callback keeps the status in the settings.
    EXPECT_EQ(settings->mStatusText, "Korvane Initializing...host");
    delete settings;
}

}  // namespace
