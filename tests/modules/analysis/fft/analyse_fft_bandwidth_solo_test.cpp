// The single-sinusoid band width is printed once per run, by the first method that detects
// transients or voicing; a program of its own because the flag is process-wide.
#include <gtest/gtest.h>

#include <string>

#include "modules/analysis/fft_method_fixture.h"
#include "runtime/langmessages.h"

namespace {

using namespace fft_test;

size_t count(const std::string& text, const std::string& part) {
    size_t n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
}

TEST(FftBandWidthLine, PrintedOncePerRun) {
    set_trace(true);  // a diagnostic: printed on the trace output
    FftSetup s;
    std::string printed;
    {
        krvtest::CapturedErrors errors;
        s.makeAndConnect();  // neither detection nor voicing: nothing
        s.g.mAnalysis[0].mOTFlag = true;
        s.makeAndConnect(1);
        s.g.mProc.mShape = 1;
        s.makeAndConnect(2);
        s.method(1).reset();
        printed = errors.text();
    }
    EXPECT_EQ(count(printed, " mtdBWSing "), 1u) << printed;
    EXPECT_NE(printed.find(" mtdBWSing 5.000000 Band in Hz 215.332031 \n"), std::string::npos) << printed;
}

}  // namespace
