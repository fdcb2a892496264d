#include "modules/idata/wav_data_check.h"

#include <cstdio>
#include <cstring>
#include <memory>

namespace {

struct FileCloser {
    void operator()(std::FILE* f) const { std::fclose(f); }
};

uint32_t le32(const unsigned char* p) {
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

// The data chunk of a RIFF/WAVE file: where its size field lies, that size, and the bytes after
// its header.
struct DataChunk {
    uint64_t sizeField;
    uint32_t size;
    uint64_t present;
};

std::optional<DataChunk> findDataChunk(const std::string& path) {
    std::unique_ptr<std::FILE, FileCloser> in(std::fopen(path.c_str(), "rb"));
    if (!in) return std::nullopt;
    unsigned char header[12];
    if (std::fread(header, 1, sizeof header, in.get()) != sizeof header) return std::nullopt;
    if (std::memcmp(header, "RIFF", 4) != 0 || std::memcmp(header + 8, "WAVE", 4) != 0) return std::nullopt;
    if (std::fseek(in.get(), 0, SEEK_END) != 0) return std::nullopt;
    const long end = std::ftell(in.get());
    if (end < 0) return std::nullopt;
    const uint64_t fileSize = uint64_t(end);

    uint64_t at = sizeof header;
    while (at + 8 <= fileSize) {
        unsigned char chunk[8];
        if (std::fseek(in.get(), long(at), SEEK_SET) != 0 || std::fread(chunk, 1, 8, in.get()) != 8) return std::nullopt;
        const uint32_t size = le32(chunk + 4);
        const uint64_t body = at + 8;
        if (std::memcmp(chunk, "data", 4) == 0) return DataChunk{at + 4, size, fileSize - body};
        at = body + size + (size & 1);  // chunks are padded to an even length
    }
    return std::nullopt;
}

}  // namespace

std::optional<WavDataShortfall> wavDataShortfall(const std::string& path) {
    const auto data = findDataChunk(path);
    if (!data || data->size == 0 || data->size == 0xFFFFFFFFu || data->size <= data->present) return std::nullopt;
    return WavDataShortfall{data->size, data->present};
}

std::optional<uint64_t> wavUnknownDataSizeField(const std::string& path) {
    const auto data = findDataChunk(path);
    if (!data || data->size != 0 || data->present == 0) return std::nullopt;
    return data->sizeField;
}
