/*
 * Checks the growable SdifString and the plain copies made by SdifTextDuplicate. Strings are built
 * by appending, then read back one character at a time through a position kept in the string
 * itself. The failure tests make a chosen allocation fail and collect the reports, in part with
 * handlers that return and again with handlers that throw, because the outcome has to be right
 * either way.
 */
#include "PELMAR_SDIF/pelmar/SdifString.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "sdif_test_support.h"

using namespace sdif;
using namespace sdiftest;
using ::testing::HasSubstr;

namespace {

TEST(SdifString, GrowsInStepsOf128) {
    // The expected capacity is the length plus one byte for the terminator, rounded up to a
    // multiple of 128. So 100 + 27 characters need exactly 128 bytes and fit, 100 + 28 need 129
    // and take 256, and 200 + 500 need 701 and take 768.
    struct Case {
        std::size_t before;  // characters already in the string
        std::size_t appended;
        std::uint32_t capacity;
    } cases[] = {
        {0, 0, 128},   {0, 127, 128}, {127, 1, 256}, {0, 128, 256},
        {0, 300, 384}, {100, 27, 128}, {100, 28, 256}, {200, 500, 768},
    };
    for (const Case& c : cases) {
        String s(SdifStringNew());
        ASSERT_EQ(SdifStringAppendText(s.get(), std::string(c.before, 'a').c_str()), 1);
        ASSERT_EQ(SdifStringAppendText(s.get(), std::string(c.appended, 'b').c_str()), 1);
        EXPECT_EQ(s->Capacity, c.capacity) << c.before << "+" << c.appended;
        EXPECT_EQ(s->Length, c.before + c.appended);
        EXPECT_EQ(std::strlen(s->Text), c.before + c.appended);
        EXPECT_LE(s->Length + 1, s->Capacity);
    }
}

TEST(SdifString, ReadingBack) {
    String s = string_with("a\xE9");
    EXPECT_EQ(SdifStringUnreadChar(s.get()), 0);  // at position 0
    EXPECT_EQ(s->ReadPos, 0u);
    EXPECT_EQ(SdifStringAtEnd(s.get()), 0);
    EXPECT_EQ(SdifStringReadChar(s.get()), 'a');
    // 0xE9 is 233, which as a signed byte is 233 - 256 = -23. A negative result is therefore text,
    // not an end mark.
    EXPECT_EQ(SdifStringReadChar(s.get()), -23);  // bytes above 0x7F read negative
    EXPECT_EQ(SdifStringAtEnd(s.get()), 1);
    EXPECT_EQ(SdifStringUnreadChar(s.get()), 1);
    EXPECT_EQ(SdifStringReadChar(s.get()), -23);
    // Past the end nothing beyond the text is read.
    for (int i = 0; i < 200; ++i) EXPECT_EQ(SdifStringReadChar(s.get()), 0);
    EXPECT_EQ(SdifStringAtEnd(s.get()), 1);
}

TEST(SdifString, GrowthFailureLeavesTheStringAlone) {
    String s = string_with(std::string(120, 'z'));
    const char* text = s->Text;
    ::testing::internal::CaptureStderr();
    int result;
    {
        // 120 + 20 characters and the terminator need 141 bytes, more than the 128 at hand, so
        // this append has to allocate.
        FailAllocation failing(1);
        result = SdifStringAppendText(s.get(), std::string(20, 'y').c_str());
    }
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "No more memory available!!!\n");
    EXPECT_EQ(result, 0);
    // The same pointer shows that the old buffer stayed in place, so text pointers taken before
    // the failed append still hold.
    EXPECT_EQ(s->Text, text);
    EXPECT_EQ(s->Length, 120u);
    EXPECT_EQ(s->Capacity, 128u);
    EXPECT_EQ(std::string(s->Text), std::string(120, 'z'));
}

TEST(SdifString, CreationFailures) {
    for (unsigned long failAt : {1ul, 2ul}) {  // the record, its buffer
        for (OnReport mode : {OnReport::Return, OnReport::Throw}) {
            RecordingHandlers handlers(mode);
            // With throwing handlers the assignment below is never reached, so the null set here
            // is what remains.
            SdifString* s = nullptr;
            ::testing::internal::CaptureStderr();
            try {
                FailAllocation failing(failAt);
                s = SdifStringNew();
            } catch (const ThrownReport&) {
            }
            EXPECT_EQ(::testing::internal::GetCapturedStderr(), "SdifStringNew memory allocation: " +
                                                                    std::string(std::strerror(ENOMEM)) + "\n");
            EXPECT_EQ(s, nullptr);
            ASSERT_EQ(handlers.tags(), std::vector<int>{SDIF_ERR_ALLOCATION});
            EXPECT_THAT(handlers.reports[0].text, HasSubstr("'SdifString Memory Allocation'"));
        }
    }
    SdifStringDelete(nullptr);  // nothing to do
}

TEST(SdifTextCopies, DuplicateAndRelease) {
    struct Case {
        const char* text;
        std::uint32_t n;
        // Built with an explicit length because a literal alone would stop at its first zero byte;
        // "hi" with n = 5 gives two letters and three zeros.
        std::string copy;  // all n bytes
    } cases[] = {
        {"hello", 3, std::string("hel")},
        {"hi", 5, std::string("hi\0\0\0", 5)},
        {"", 2, std::string("\0\0", 2)},
        {"abc", 4, std::string("abc\0", 4)},
    };
    for (const Case& c : cases) {
        char* copy = SdifTextDuplicate(c.text, c.n);
        ASSERT_NE(copy, nullptr);
        EXPECT_EQ(std::string(copy, c.n), c.copy) << c.text;
        EXPECT_EQ(copy[c.n], '\0');  // always terminated
        SdifTextRelease(copy);
    }
    for (OnReport mode : {OnReport::Return, OnReport::Throw}) {
        RecordingHandlers handlers(mode);
        // A non-null start value makes a returned null visible. When the handler throws, nothing
        // is assigned, so the null check applies to Return mode only.
        char* copy = reinterpret_cast<char*>(1);
        try {
            FailAllocation failing(1);
            copy = SdifTextDuplicate("the source", 11);
        } catch (const ThrownReport&) {
        }
        try {
            SdifTextRelease(nullptr);
        } catch (const ThrownReport&) {
        }
        if (mode == OnReport::Return) {
            EXPECT_EQ(copy, nullptr);
        }
        ASSERT_EQ(handlers.tags(), (std::vector<int>{SDIF_ERR_ALLOCATION, SDIF_ERR_FREE_NULL}));
        EXPECT_THAT(handlers.reports[0].text, HasSubstr("--> Attempt to allocate memory : 'the source'\n"));
        EXPECT_THAT(handlers.reports[1].text, HasSubstr("--> Attempt to free a NULL pointer : 'String free'\n"));
    }
}

}  // namespace
