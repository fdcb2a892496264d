/*
 * Checks the error classes through their shared base: the text each constructor builds, the
 * category and exit value it carries, how clone behaves, and which base handlers catch a thrown
 * subclass. The constructor cases run from one table, and the text forms of the separate norvix
 * error are tested at the end.
 */
#include "runtime/krverror.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>

#include "norvix/norvix_error.h"

using namespace krv_2_99_94;

namespace {

struct ErrorCase {
    const char* name;
    // The maker returns KRVError by value, so a ParameterError is sliced to its base on the way
    // out. The checks therefore pass only if text, category and exit value are held in the base.
    std::function<KRVError()> make;
    const char* what;
    int category;
    int exitValue;
};

TEST(KRVErrorTest, MessagesCategoriesAndExitValues) {
    const ErrorCase cases[] = {
        {"parameter", [] { return ParameterError("KRVmain::", "T", -1); }, "Korvane::Parameter Error::KRVmain::T", 19, -1},
        {"parameter, context only", [] { return ParameterError("checkpar::\n", -1); }, "Korvane::Parameter Error::checkpar::\n", 19, -1},
        {"parameter file", [] { return ParameterFileError("<<ParameterHandler>>", "x", -1); },
         "Korvane::ParameterFileError<<ParameterHandler>>x", 20, -1},
        {"internal", [] { return InternalError("c", "t", -1); }, "Korvane::InternalError::ct", 33, -1},
        {"kernel exit", [] { return KernelExit(-42, "boom"); }, "boom", 17, -42},
        {"out of memory", [] { return OutOfMemory("new_fft"); }, "new_fft", 21, -1},
        {"out of memory, two texts", [] { return OutOfMemory("a", "b"); }, "ab", 21, -1},
        {"default", [] { return KRVError(); }, "KRVError  exception without error message\n", 48, -1},
        {"two null texts", [] { return KRVError(nullptr, nullptr, 5, 3); }, "KRVError  exception without error message\n", 5, 3},
        {"empty text", [] { return KRVError(std::string(), 7, 2); }, "KRVError  exception without error message\n", 7, 2},
        {"prefix and text", [] { return KRVError("pre", "text", 9, 4); }, "pretext", 9, 4},
        {"null prefix", [] { return KRVError(nullptr, "text", 9, 4); }, "text", 9, 4},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        KRVError e = c.make();
        EXPECT_STREQ(e.what(), c.what);
        EXPECT_EQ(e.category(), c.category);
        EXPECT_EQ(e.exitValue(), c.exitValue);
    }
}

TEST(KRVErrorTest, CloneKeepsRootFieldsOnly) {
    // A default-built KRVError has exit value -1, so -7 shows that the clone really took the
    // original's value.
    InternalError original("c", "t", -7);
    std::unique_ptr<KRVError> copy(original.clone());
    ASSERT_NE(copy, nullptr);
    EXPECT_STREQ(copy->what(), "Korvane::InternalError::ct");
    EXPECT_EQ(copy->category(), 33);
    EXPECT_EQ(copy->exitValue(), -7);
    // The clone of a subclass is a plain KRVError, so code that needs the kind of error after
    // cloning has to look at category().
    EXPECT_EQ(dynamic_cast<InternalError*>(copy.get()), nullptr);
    EXPECT_NE(copy->what(), original.what());  // a copy of the text, not a shared pointer
}

TEST(KRVErrorTest, SubclassesAreCaughtThroughTheirBases) {
    // If the base relation were lost, the handler would not match and the exception would leave
    // the test body, which gtest reports as a failure.
    try {
        throw ParameterError("leccmd::\n", "bad", -1);
    } catch (const RunTimeError& e) {
        EXPECT_EQ(e.category(), 19);
    }
    try {
        throw InternalError("x", -1);
    } catch (const LogicError& e) {
        EXPECT_EQ(e.category(), 33);
    }
}

TEST(NorvixErrorTest, TextAndLocationForms) {
    EXPECT_STREQ(norvix::error("bad size").what(), "norvix error: bad size");
    // With a line and file given, the location comes first and the message moves to a line of its
    // own.
    EXPECT_STREQ(norvix::error("msg", 12, "f.h").what(), "norvix error: in file f.h 12\nmsg");
}

}  // namespace
