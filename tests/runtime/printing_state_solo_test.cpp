// Checks of process-wide printing state: the catalogue before it is loaded, and the quiet
// switch, which stays on for the rest of the process.
#include <gtest/gtest.h>

#include "runtime/langmessages.h"
#include "test_support.h"

using krvtest::CapturedErrors;

namespace {

TEST(LangMessagesTest, BeforeLoadingTheKeyIsReturnedWithANotice) {
    CapturedErrors errors;
    EXPECT_STREQ(lang_getmessage("krv:terminate"), "krv:terminate");
    EXPECT_EQ(errors.text(), "No message krv:terminate defined\n");
}

TEST(QuietTest, QuietSilencesEveryPrinter) {
    CapturedErrors errors;
    set_quiet();
    print_info("info\n");
    print_warning("warning\n");
    print_threadsafe("threadsafe\n");
    print_param_line("label : %d", 1);
    EXPECT_EQ(errors.text(), "");
}

}  // namespace
