// "-quiet" silences the console printers only: the model's loading report and notices stay.
// A process of its own, because quiet cannot be switched off again.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "conversion_model_file.h"
#include "modules/filters/conversion_model.h"
#include "runtime/langmessages.h"
#include "test_support.h"

TEST(ConversionModelQuiet, QuietKeepsTheReportAndTheNotices) {
    krvtest::TempDir dir;
    krvtest::CapturedErrors errors;
    const std::string path = (dir.path() / "m.bin").string();
    krvtest::write_conversion_model(path, krvtest::two_component_model(3, 0.25, 0.75, {0, 0}, {1, 1}));
    // Quiet has to be on before the model is built, because the report and the notices are written
    // during loading.
    set_quiet();
    ASSERT_TRUE(is_quiet());
    FILE* notices = std::tmpfile();
    { ConversionModel model(path.c_str(), notices); }
    std::fflush(notices);
    // The stream has only been written to, so its position is the number of bytes received.
    // Comparing lengths therefore checks that no notice was lost or added, though not the wording.
    const long size = std::ftell(notices);
    std::fclose(notices);
    EXPECT_EQ(size, long(std::string(", loaded.\n, loaded.\n").size()) +
                        long(std::string("[AVOID_LOWPROBS defined] Components with low observation probabilities will "
                                         "be skipped (may result in unpredictible computation time).\n")
                                 .size()));
    const std::string text = errors.text();
    // rfind with position 0 can match only at the start, which makes this a prefix test.
    EXPECT_EQ(text.rfind("Loading conversion model from " + path + " ...\n", 0), 0u);
    EXPECT_NE(text.find("Compute global parameters, comp LC matrix, done.\n"), std::string::npos);
}
