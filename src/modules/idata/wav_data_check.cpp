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

// A sound file read through libsndfile's virtual I/O with the 4 bytes of one header field shown
// as 0xFFFFFFFF: a WAV data size of 0 that a streaming writer left, which libsndfile would read
// as no sample, then reads as "up to the end of the file".
struct PatchedSoundFile {
    std::FILE* file = nullptr;
    sf_count_t field = 0;
    ~PatchedSoundFile() {
        if (file) std::fclose(file);
    }

    static PatchedSoundFile& of(void* data) { return *static_cast<PatchedSoundFile*>(data); }
    static sf_count_t length(void* data) {
        std::FILE* f = of(data).file;
        const long at = std::ftell(f);
        if (at < 0 || std::fseek(f, 0, SEEK_END) != 0) return -1;
        const long end = std::ftell(f);
        std::fseek(f, at, SEEK_SET);
        return end;
    }
    static sf_count_t seek(sf_count_t offset, int whence, void* data) {
        std::FILE* f = of(data).file;
        if (std::fseek(f, static_cast<long>(offset), whence) != 0) return -1;
        return std::ftell(f);
    }
    static sf_count_t read(void* buffer, sf_count_t count, void* data) {
        PatchedSoundFile& self = of(data);
        const long at = std::ftell(self.file);
        const size_t got = std::fread(buffer, 1, static_cast<size_t>(count), self.file);
        if (at >= 0) {
            unsigned char* bytes = static_cast<unsigned char*>(buffer);
            for (sf_count_t k = 0; k < 4; ++k) {
                const sf_count_t index = self.field + k - at;
                if (index >= 0 && index < static_cast<sf_count_t>(got)) bytes[index] = 0xFF;
            }
        }
        return static_cast<sf_count_t>(got);
    }
    static sf_count_t write(const void*, sf_count_t, void*) { return 0; }
    static sf_count_t tell(void* data) { return std::ftell(of(data).file); }
};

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

SNDFILE* open_wav_of_unknown_length(const std::string& name, uint64_t field, SF_INFO& info,
                                    std::shared_ptr<void>& keep) {
    auto patched = std::make_shared<PatchedSoundFile>();
    patched->file = std::fopen(name.c_str(), "rb");
    if (!patched->file) return nullptr;
    patched->field = static_cast<sf_count_t>(field);
    static SF_VIRTUAL_IO io = {&PatchedSoundFile::length, &PatchedSoundFile::seek, &PatchedSoundFile::read,
                               &PatchedSoundFile::write, &PatchedSoundFile::tell};
    SNDFILE* handle = sf_open_virtual(&io, SFM_READ, &info, patched.get());
    if (handle) keep = patched;
    return handle;
}
