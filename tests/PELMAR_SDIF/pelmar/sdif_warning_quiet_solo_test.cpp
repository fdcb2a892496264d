// "-quiet" silences the SDIF warnings as well (a process of its own: quiet cannot be undone).
#include <gtest/gtest.h>

#include "PELMAR_SDIF/pelmar/sdif_layer_support.h"
#include "runtime/langmessages.h"

namespace {

using namespace sdiflayer;

class SdifQuietTest : public LayerTest {};

TEST_F(SdifQuietTest, WarningsPrintNothing) {
    const std::string path = mDir.path("w.sdif");
    write_file(path, {{"1FQ0", 0, 0.0, {{"%n%s", 1, 1, {1}}}}},
               [](Pelmar::SDIFEntity& e) { e.AddMatrixType("%n%s", "a"); });
    set_quiet();
    Pelmar::SDIFEntity e;
    ASSERT_EQ(e.OpenRead(path), 1);
    testing::internal::CaptureStderr();
    testing::internal::CaptureStdout();
    EXPECT_EQ(read_all(e).size(), 1u);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

}  // namespace
