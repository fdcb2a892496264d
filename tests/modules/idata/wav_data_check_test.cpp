// The checks of WAV headers: the data size against the bytes the file holds, and the chunks of
// LIST chunks that libsndfile could not walk.
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "modules/idata/wav_data_check.h"
#include "test_support.h"

namespace {

// Appends v low byte first, the order of sizes in RIFF files: 200 becomes c8 00 00 00. The shift
// picks byte k, so the result doesn't depend on the byte order of the host.
void put32le(std::string& s, uint32_t v) {
    for (int k = 0; k < 4; ++k) s += char((v >> (8 * k)) & 0xff);
}

// `declared` is written as given and not checked against the body, which is how the cases build
// chunks that lie about their size. No pad byte is added either: after a body of odd length the
// caller appends '\0' itself.
std::string chunk(const char* id, uint32_t declared, const std::string& body) {
    std::string s = id;
    put32le(s, declared);
    return s + body;
}

// RIFF/WAVE with a format chunk, the given chunks, then a data chunk of `held` bytes declaring `declared`.
std::string wav(uint32_t declared, size_t held, const std::string& before = "") {
    std::string s = "RIFF";
    put32le(s, 0);  // the RIFF size is not read
    // With nothing in `before`, the format chunk starts at byte 12, the data id at 36, its size
    // field at 40 and the samples at 44. The offsets expected further down rest on this layout.
    s += "WAVE" + chunk("fmt ", 16, std::string(16, '\1')) + before + chunk("data", declared, std::string(held, '\0'));
    return s;
}

TEST(WavDataCheck, FindsDataPromisedBeyondTheEnd) {
    struct Case {
        const char* what;
        std::string content;
        // Both stay empty where no shortfall may be reported; otherwise they hold the size in the
        // data header and the bytes that really follow it.
        std::optional<uint64_t> declared, present;
    };
    // A cut file such as wav(200, 120) must give 200 declared and 120 present. Sizes of 0 and all
    // ones stand for an unknown length, so they are no shortfall although they differ from the 50
    // bytes held. Literals with embedded zeros carry an explicit length of 12, since a plain
    // conversion would stop at the first '\0'.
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
        // Fatal, because the lines below dereference the expected values whenever a result was
        // found.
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
        // Offset from the start of the file of the data chunk's size field, or empty if no field
        // is to be reported.
        std::optional<uint64_t> field;
    };
    // The plain header puts the field at 12 + 24 + 4 = 40. The junk chunk adds 8 + 3 + 1 pad byte,
    // which moves it to 52. A size of 0 counts as unknown only when bytes follow it.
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

// High byte first, for RIFX files: 28 becomes 00 00 00 1c.
void put32be(std::string& s, uint32_t v) {
    for (int k = 3; k >= 0; --k) s += char((v >> (8 * k)) & 0xff);
}

std::string chunkBe(const char* id, uint32_t declared, const std::string& body) {
    std::string s = id;
    put32be(s, declared);
    return s + body;
}

// Unlike wav(), this adds neither a format nor a data chunk, so a case decides the order of its
// chunks itself.
std::string riff(const char* kind, const std::string& chunks) {
    std::string s = kind;
    put32le(s, 0);
    return s + "WAVE" + chunks;
}

TEST(WavDataCheck, FindsAListChunkSizeThatStepsBack) {
    const std::string fmt = chunk("fmt ", 16, std::string(16, '\1'));
    const std::string data = chunk("data", 8, std::string(8, '\0'));
    // A LIST of the given type holding a chunk of the given size and 16 bytes.
    auto list = [](const char* type, uint32_t size) {
        // 28 is the 4-byte type, the 8-byte header and the 16-byte body, so the LIST's own size is
        // right and only the size of the inner chunk is in question.
        return chunk("LIST", 28, type + chunk("wxyz", size, std::string(16, '\0')));
    };
    // The data header holds all ones and the real size, 8, stands in the second 64-bit field of
    // ds64. The LIST behind the data can only be reached by taking the size from there.
    std::string rf64 = "RF64";
    put32le(rf64, 0xFFFFFFFFu);
    rf64 += "WAVE" + chunk("ds64", 28, std::string(8, '\0') + std::string("\x08\0\0\0\0\0\0\0", 8) +
                                           std::string(12, '\0')) +
            fmt + chunk("data", 0xFFFFFFFFu, std::string(8, '\0')) + list("INFO", 0xFFFFFFF8u);
    const std::string name = chunk("INAM", 3, std::string("ab\0", 3)) + '\0';  // an odd text and its pad byte
    std::string found = "RIFF";  // as the fuzz program found it: RIFF size 0, an empty data chunk last
    put32le(found, 0);
    found += "WAVE" + chunk("LIST", 16, std::string("\1\0\0\0\xf7\xff\xff\xff\0\x30\1\0\xc5\0\0\0", 16)) +
             chunk("data", 0, "");
    struct Case {
        const char* what;
        std::string content;
        // Offset of the inner chunk size that leads a walk backwards, or empty when the walk only
        // goes forward.
        std::optional<uint64_t> field;
    };
    // Read as signed 32-bit numbers, the bad sizes are negative. With the format chunk first, the
    // inner size field is at 52 and its body at 56: 0xFFFFFFF8 is -8 and leads to 48, the chunk's
    // own start; 0xFFFFFFF3 is -13 and leads to 43, padded to 44, the list type. In the last RIFX
    // case the bytes 10 ff ff ff read big-endian are positive, so nothing is reported.
    const std::vector<Case> cases = {
        {"the file the fuzz program found: a size after an unknown list type", found, 24},
        {"INFO chunk stepping back onto itself", riff("RIFF", fmt + list("INFO", 0xFFFFFFF8u) + data), 52},
        {"odd step back onto the list type", riff("RIFF", fmt + list("INFO", 0xFFFFFFF3u) + data), 52},
        {"adtl list after the data", riff("RIFF", fmt + data + list("adtl", 0x80000000u)), 68},
        {"a second chunk after a good one",
         riff("RIFF", fmt + chunk("LIST", 40, "INFO" + name + chunk("wxyz", 0xFFFFFFF0u, std::string(16, '\0'))) + data),
         64},
        {"a marker inside the list",
         riff("RIFF", fmt + chunk("LIST", 24, "INFOadtl" + chunk("wxyz", 0xFFFFFFE8u, std::string(8, '\0'))) + data),
         56},
        {"a list larger than the file",
         riff("RIFF", fmt + chunk("LIST", 0x1000, "INFO") + chunk("qqqq", 0xFFFFFFF8u, "")), 52},
        {"big-endian RIFX", "RIFX" + std::string(4, '\0') + "WAVE" + chunkBe("fmt ", 16, std::string(16, '\1')) +
                                chunkBe("LIST", 28, "INFO" + chunkBe("wxyz", 0xFFFFFFF8u, std::string(16, '\0'))),
         52},
        {"RF64 list after its data", rf64, 104},
        {"good INFO list with an odd text padded",
         riff("RIFF", fmt + chunk("LIST", 26, "INFO" + name + chunk("ISFT", 2, "ab")) + data), {}},
        {"list of another type holding chunks",
         riff("RIFF", fmt + chunk("LIST", 16, "abcd" + chunk("wxyz", 4, "1234")) + data), {}},
        {"list whose chunk runs past it without stepping back", riff("RIFF", fmt + list("INFO", 0x10000) + data), {}},
        {"a top-level chunk of a huge size", riff("RIFF", fmt + chunk("qqqq", 0xFFFFFFF8u, "") + data), {}},
        {"list size field cut off", riff("RIFF", fmt + "LIST"), {}},
        {"a size stepping back only when read little-endian, in a RIFX file",
         "RIFX" + std::string(4, '\0') + "WAVE" +
             chunkBe("LIST", 28, "INFO" + chunk("wxyz", 0xFFFFFF10u, std::string(16, '\0'))),
         {}},
        {"not a WAV", std::string("FORM\0\0\0\0AIFF", 12) + list("INFO", 0xFFFFFFF8u), {}},
    };
    krvtest::TempDir dir;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const auto path = dir.write("f.wav", c.content);
        EXPECT_EQ(wavListChunkFault(path.string()), c.field);
    }
    // A file that can't be opened gives no finding, the same answer as a file without a fault.
    EXPECT_FALSE(wavListChunkFault((dir.path() / "missing.wav").string()).has_value());
}

}  // namespace
