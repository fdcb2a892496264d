// Little-endian byte builders for the binary files of the template filters: template files
// (header, then frames), "BPBINARY" break-point files, harmonic records and mask run lengths.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace krvtest::filters {

class Bytes {
public:
    Bytes& i32(int32_t v) { return raw(&v, 4); }
    Bytes& i16(int16_t v) { return raw(&v, 2); }
    Bytes& f32(float v) { return raw(&v, 4); }
    Bytes& floats(const std::vector<float>& values) {
        for (float v : values) f32(v);
        return *this;
    }
    Bytes& text(const std::string& t) {
        data += t;
        return *this;
    }
    const std::string& str() const { return data; }
    operator const std::string&() const { return data; }

private:
    Bytes& raw(const void* p, size_t n) {
        data.append(static_cast<const char*>(p), n);
        return *this;
    }
    std::string data;
};

// Header of a template file: kind, sample rate, and the command text padded to 4 bytes.
inline Bytes template_header(int32_t mode, float rate, const std::string& command = "t") {
    std::string padded = command;
    while (padded.size() % 4 != 0) padded.push_back('\0');
    Bytes b;
    b.i32(mode).f32(rate).i32(static_cast<int32_t>(padded.size())).text(padded);
    return b;
}

// One template frame: time, n, two unused words, the values (2 n for amplitude/phase pairs).
inline Bytes& template_frame(Bytes& b, float time, int32_t n, const std::vector<float>& values) {
    return b.f32(time).i32(n).i32(0).i32(0).floats(values);
}

}  // namespace krvtest::filters
