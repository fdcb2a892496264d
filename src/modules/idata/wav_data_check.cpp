#include "modules/idata/wav_data_check.h"

#include <algorithm>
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

uint32_t be32(const unsigned char* p) {
    return uint32_t(p[3]) | uint32_t(p[2]) << 8 | uint32_t(p[1]) << 16 | uint32_t(p[0]) << 24;
}

uint64_t le64(const unsigned char* p) { return uint64_t(le32(p)) | uint64_t(le32(p + 4)) << 32; }

// Reads the few bytes of one chunk header at a time.
class ChunkReader {
public:
    explicit ChunkReader(const std::string& path) : mFile(std::fopen(path.c_str(), "rb")) {
        if (!mFile || std::fseek(mFile.get(), 0, SEEK_END) != 0) return;
        const long end = std::ftell(mFile.get());
        if (end >= 0) mSize = uint64_t(end);
    }
    uint64_t size() const { return mSize; }
    bool read(uint64_t at, unsigned char* bytes, size_t count) {
        if (at > mSize || count > mSize - at) return false;
        return std::fseek(mFile.get(), long(at), SEEK_SET) == 0 && std::fread(bytes, 1, count, mFile.get()) == count;
    }

private:
    std::unique_ptr<std::FILE, FileCloser> mFile;
    uint64_t mSize = 0;
};

// libsndfile walks the body of a LIST chunk as a row of chunks in which "INFO" and "adtl" stand
// alone (4 bytes, no size) wherever they appear, the first word included, and takes each size as
// signed: a size with its top bit set sends it back, and back onto a chunk it has read it walks
// for ever. Such a size runs past the LIST chunk in any file under 2 GiB: the file is damaged.
std::optional<uint64_t> listChunkFault(ChunkReader& in, uint64_t begin, uint64_t end, bool bigEndian) {
    uint64_t at = begin;
    while (at < end) {
        unsigned char header[8];
        if (!in.read(at, header, 4)) return std::nullopt;
        if (std::memcmp(header, "INFO", 4) == 0 || std::memcmp(header, "adtl", 4) == 0) {
            at += 4;
            continue;
        }
        if (!in.read(at + 4, header + 4, 4)) return std::nullopt;
        const uint32_t size = bigEndian ? be32(header + 4) : le32(header + 4);
        if (size & 0x80000000u) return at + 4;
        at += 8 + uint64_t(size) + (size & 1);
    }
    return std::nullopt;
}

}  // namespace

std::optional<uint64_t> wavListChunkFault(const std::string& path) {
    ChunkReader in(path);
    unsigned char header[12];
    if (!in.read(0, header, sizeof header) || std::memcmp(header + 8, "WAVE", 4) != 0) return std::nullopt;
    const bool bigEndian = std::memcmp(header, "RIFX", 4) == 0;
    const bool rf64 = std::memcmp(header, "RF64", 4) == 0;
    if (!bigEndian && !rf64 && std::memcmp(header, "RIFF", 4) != 0) return std::nullopt;

    std::optional<uint64_t> rf64DataSize;  // from the ds64 chunk: the data chunk's own field is all ones
    uint64_t at = sizeof header;
    while (at + 8 <= in.size()) {
        unsigned char chunk[8];
        if (!in.read(at, chunk, 8)) return std::nullopt;
        uint64_t size = bigEndian ? be32(chunk + 4) : le32(chunk + 4);
        const uint64_t body = at + 8;
        if (rf64 && std::memcmp(chunk, "ds64", 4) == 0) {
            unsigned char sizes[16];
            if (in.read(body, sizes, sizeof sizes)) rf64DataSize = le64(sizes + 8);
        } else if (rf64 && std::memcmp(chunk, "data", 4) == 0 && size == 0xFFFFFFFFu && rf64DataSize) {
            size = *rf64DataSize;
        } else if (std::memcmp(chunk, "LIST", 4) == 0) {
            const uint64_t end = std::min(body + size, in.size());
            if (const auto fault = listChunkFault(in, body, end, bigEndian)) return fault;
        }
        if (size > in.size()) break;
        at = body + size + (size & 1);  // chunks are padded to an even length
    }
    return std::nullopt;
}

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
