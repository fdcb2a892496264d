// A frame that reaches the transient decision without a transient mask: one warning per
// process, the mask repaired to N/2 + 1 zero bytes, and the run goes on. A process of its own,
// since the warning is printed only once.
#include <gtest/gtest.h>

#include <string>

#include "test_support.h"
#include "runtime/langmessages.h"
#include "transient_queue.h"

namespace {

using namespace transient_queue;

size_t occurrences(const std::string& text, const std::string& part) {
    size_t n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
}

TEST(TransientDecisionWarning, EmptyMaskWarnsOnceAndIsRepaired) {
    set_trace(true);  // a diagnostic: printed on the trace output
    krvtest::CapturedErrors errors;
    Queue q;
    for (int k = 0; k < 3; ++k) {
        AnaFrame& f = q.add(frame_at(1.0 + k * kHopTime));
        f.mvIsTransC.clear();
    }
    q.ready(0);
    q.fft->mTrEndSeen = true;
    q.run();
    EXPECT_EQ(q.fft->mTransDetIt, q.fft->mFrameQueue.end());
    for (int k = 0; k < 3; ++k) {
        const AnaFrame& f = **q.position(k);
        EXPECT_EQ(f.mvIsTransC.size(), kBins) << k;
        EXPECT_EQ(count_set(f.mvIsTransC), 0) << k;
    }
    // Frames 1 and 2 got their masks from the reset of their predecessor; a second queue with
    // empty masks prints nothing more.
    Queue r;
    r.add(frame_at(5.0)).mvIsTransC.clear();
    r.ready(0);
    r.fft->mTrEndSeen = true;
    r.run();
    EXPECT_EQ((**r.position(0)).mvIsTransC.size(), kBins);

    const std::string text = errors.text();
    EXPECT_EQ(occurrences(text, "transdetect uninitialized transient state"), 1u) << text;
    EXPECT_NE(text.find("warning: time 1.000000 vtime 1.000000 transdetect uninitialized transient state vectorzero 0\n"),
              std::string::npos)
        << text;
}

}  // namespace
