// The independent Python reader (tests/PELMAR_SDIF/oracle/sdif_oracle.py) seen from the C++
// tests: run it on a file, and build the dump it must print for what a test meant to write.
#pragma once

#include <sys/wait.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace sdiforacle {

inline std::string oracle_path() { return std::string(KRV_SOURCE_DIR) + "/tests/PELMAR_SDIF/oracle/sdif_oracle.py"; }

// The bytes of a "text <hex>" line.
inline std::string unhex(const std::string& digits) {
    std::string out;
    for (std::size_t i = 0; i + 1 < digits.size(); i += 2)
        out += static_cast<char>(std::stoi(digits.substr(i, 2), nullptr, 16));
    return out;
}

struct Run {
    int status = -1;
    std::string output;
};

// "python3 sdif_oracle.py <arguments>" with its standard output; the status is its exit code.
inline Run run_oracle(const std::string& arguments) {
    Run run;
    const std::string command = "python3 '" + oracle_path() + "' " + arguments + " 2>&1";
    std::FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) return run;
    char chunk[4096];
    std::size_t n;
    while ((n = std::fread(chunk, 1, sizeof chunk, pipe)) > 0) run.output.append(chunk, n);
    const int status = pclose(pipe);
    run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return run;
}

// The strict dump: every field, and a "problem" line (with exit code 1) for a misplaced frame,
// a Size that is not the frame's span, non-zero padding or an unclean end.
inline Run dump(const std::string& path) { return run_oracle("dump --strict '" + path + "'"); }

inline std::string hex(const void* data, std::size_t size) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    const unsigned char* p = static_cast<const unsigned char*>(data);
    for (std::size_t i = 0; i < size; ++i) {
        out += digits[p[i] >> 4];
        out += digits[p[i] & 15];
    }
    return out;
}

// The value's bytes in file order.
inline std::string be_hex(std::uint64_t bits, int width) {
    unsigned char bytes[8];
    for (int i = 0; i < width; ++i) bytes[i] = static_cast<unsigned char>(bits >> (8 * (width - 1 - i)));
    return hex(bytes, static_cast<std::size_t>(width));
}

inline std::string time_hex(double t) {
    std::uint64_t bits;
    std::memcpy(&bits, &t, 8);
    return be_hex(bits, 8);
}

struct Matrix {
    std::string signature;
    std::uint32_t type;
    std::uint32_t rows;
    std::uint32_t columns;
    std::vector<std::uint64_t> cells;  // the bits of each value, row after row
    std::string text;                  // of a text matrix (type 0x0301), its zero byte included
};

struct Frame {
    std::string signature;
    double time;
    std::int32_t id;
    std::vector<Matrix> matrices;
};

inline std::uint32_t padding_of(std::uint64_t n) { return static_cast<std::uint32_t>((8 - n % 8) % 8); }

// What the dump of a file holding these frames, written by the rules, must be.
// With `start` other than 16, the lines of the frames alone, the first one at that offset.
inline std::string expected_dump(const std::vector<Frame>& frames, std::uint64_t start = 16) {
    const bool whole = start == 16;
    std::string out = whole ? "header magic=SDIF size=8 version=3 types=1\n" : "";
    std::uint64_t offset = start;
    char line[256];
    for (const Frame& f : frames) {
        std::uint64_t size = 16;
        std::string body;
        for (const Matrix& m : f.matrices) {
            const int width = static_cast<int>(m.type & 0xFF);
            const std::uint64_t n = std::uint64_t(m.rows) * m.columns * std::uint64_t(width);
            const std::uint32_t pad = padding_of(n);
            size += 16 + n + pad;
            std::snprintf(line, sizeof line, "matrix sig=%s type=%04x rows=%u cols=%u pad=%s\n", m.signature.c_str(),
                          m.type, m.rows, m.columns, pad ? std::string(2 * pad, '0').c_str() : "-");
            body += line;
            if (m.type == 0x0301) {
                body += "text ";
                body += hex(m.text.data(), m.text.size());
                body += "\n";
                continue;
            }
            for (std::uint32_t r = 0; m.columns > 0 && r < m.rows; ++r) {
                body += "row";
                for (std::uint32_t c = 0; c < m.columns; ++c) {
                    body += ' ';
                    body += be_hex(m.cells[r * m.columns + c], width);
                }
                body += "\n";
            }
        }
        std::snprintf(line, sizeof line, "frame offset=%llu sig=%s size=%llu time=%s id=%d matrices=%zu span=%llu\n",
                      static_cast<unsigned long long>(offset), f.signature.c_str(),
                      static_cast<unsigned long long>(size), time_hex(f.time).c_str(), f.id, f.matrices.size(),
                      static_cast<unsigned long long>(size + 8));
        out += line + body;
        offset += size + 8;
    }
    return whole ? out + "end clean\n" : out;
}

}  // namespace sdiforacle
