// Notices meant for the standard output never mix into an output written there.
#include <gtest/gtest.h>

#include <cstdio>

#include "runtime/notice_stream.h"
#include "runtime/outcallbacks.h"

TEST(NoticeStream, ErrorStreamOnlyWhenTheOutputIsTheStandardOutput) {
    const struct {
        const char* outName;
        bool toErrors;
    } cases[] = {{nullptr, true}, {"stdout", true}, {"out.wav", false}, {"-", false}, {"stdout.wav", false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.outName ? c.outName : "(default)");
        EXPECT_EQ(notice_stream(c.outName), c.toErrors ? error_stream() : stdout);
    }
}
