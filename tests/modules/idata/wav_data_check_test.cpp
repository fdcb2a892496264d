// The check for WAV files cut short: the header's data size against the bytes the file holds.
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "modules/idata/wav_data_check.h"
#include "test_support.h"

namespace {

void put32le(std::string& s, uint32_t v) {
    for (int k = 0; k < 4; ++k) s += char((v >> (8 * k)) & 0xff);
}

std::string chunk(const char* id, uint32_t declared, const std::string& body) {
    std::string s = id;
    put32le(s, declared);
    return s + body;
}

// RIFF/WAVE with a format chunk, the given chunks, then a data chunk of `held` bytes declaring `declared`.
std::string wav(uint32_t declared, size_t held, const std::string& before = "") {
    std::string s = "RIFF";
    put32le(s, 0);  // the RIFF size is not read
    s += "WAVE" + chunk("fmt ", 16, std::string(16, '\1')) + before + chunk("data", declared, std::string(held, '\0'));
    return s;
}

TEST(WavDataCheck, FindsDataPromisedBeyondTheEnd) {
    struct Case {
        const char* what;
        std::string content;
        std::optional<uint64_t> declared, present;
    };
    const std::vector<Case> cases = {
        {"whole file", wav(200, 200), {}, {}},
        {"data followed by another chunk", wav(200, 200) + chunk("LIST", 4, "abcd"), {}, {}},
        {"cut file", wav(200, 120), 200, 120},
        {"cut to the chunk header", wav(200, 0), 200, 0},
        {"odd chunk padded before the data", wav(10, 4, chunk("junk", 3, "xyz") + '\0'), 10, 4},
        {"unknown length left as zero", wav(0, 50), {}, {}},
        {"unknown length left as all ones", wav(0xFFFFFFFFu, 50), {}, {}},
        {"no data chunk", std::string("RIFF\0\0\0\0WAVE", 12) + chunk("fmt ", 16, std::string(16, '\1')), {}, {}},
        {"a chunk larger than the file before the data", std::string("RIFF\0\0\0\0WAVE", 12) + chunk("fmt ", 1000, "x"), {}, {}},
        {"not a WAV", std::string("FORM\0\0\0\0AIFF", 12) + std::string(40, '\0'), {}, {}},
        {"shorter than a header", "RIFF", {}, {}},
    };
    krvtest::TempDir dir;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const auto path = dir.write("f.wav", c.content);
        const auto found = wavDataShortfall(path.string());
        ASSERT_EQ(found.has_value(), c.declared.has_value());
        if (found) {
            EXPECT_EQ(found->declared, *c.declared);
            EXPECT_EQ(found->present, *c.present);
        }
    }
    EXPECT_FALSE(wavDataShortfall((dir.path() / "missing.wav").string()).has_value());
}

TEST(WavDataCheck, FindsTheSizeFieldOfAnUnknownLength) {
    struct Case {
        const char* what;
        std::string content;
        std::optional<uint64_t> field;
    };
    const std::vector<Case> cases = {
        {"size 0 with data after it", wav(0, 50), 40},
        {"size 0 after another chunk", wav(0, 50, chunk("junk", 3, "xyz") + '\0'), 52},
        {"size 0 and nothing after it", wav(0, 0), {}},
        {"a size that is given", wav(50, 50), {}},
        {"all ones", wav(0xFFFFFFFFu, 50), {}},
        {"not a WAV", std::string("FORM\0\0\0\0AIFF", 12) + std::string(40, '\0'), {}},
    };
    krvtest::TempDir dir;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const auto path = dir.write("f.wav", c.content);
        EXPECT_EQ(wavUnknownDataSizeField(path.string()), c.field);
    }
}

}  // namespace
