// Stored analyses for the stored-analysis channel's tests: binary template files written byte by
// byte, SDIF files written through the program's own SDIF layer.
#pragma once

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "PELMAR_SDIF/pelmar/sdifentity.h"
#include "driver/krv.h"

namespace ica_data_test {

// Builds small stored-analysis files for tests, either as raw bytes or as SDIF. Both routes start
// from the same frame record, whose rows hold two values per bin, so the bin count is half the
// value count. The raw route appends the header and then the frames to one growing buffer and
// writes it out at the end. The SDIF route declares its types, opens the file, then writes the
// optional header and the frames in the order given. Header fields can be set apart from the data,
// so a file can state one thing and contain another.
struct StoredFrame {
    double time = 0.0;
    int window = 1024;
    int frameSize = 1024;
    std::vector<double> rows;  // B x 2, row-major
    int stream = 0;
    int bins() const { return static_cast<int>(rows.size() / 2); }
};

// B bins whose columns are (k, -k) plus an offset.
inline StoredFrame ramp_frame(double time, int bins, double offset = 0.0, int window = 1024) {
    StoredFrame f;
    f.time = time;
    f.window = window;
    f.frameSize = window;
    for (int k = 0; k < bins; ++k) {
        f.rows.push_back(k + offset);
        f.rows.push_back(-k - offset);
    }
    return f;
}

// Append-only buffer: each appender returns the object so that calls chain, and the order of the
// calls is the file layout.
class Bytes {
public:
    template <class T>
    Bytes& put(T value) {
        // The old size is the write position. Copying the raw bytes works at any offset, leaves no
        // padding between fields and keeps the host's byte order.
        const size_t at = data.size();
        data.resize(at + sizeof value);
        std::memcpy(data.data() + at, &value, sizeof value);
        return *this;
    }
    Bytes& text(const std::string& t, size_t length) {
        const size_t at = data.size();
        data.resize(at + length, '\0');
        // resize has already zeroed the field, so a short text is padded and a long one cut:
        // "a.wav" in 8 bytes leaves three zeros.
        std::memcpy(data.data() + at, t.data(), std::min(t.size(), length));
        return *this;
    }
    // A `bins` of 0 or more is stored instead of the true count while all rows are still written.
    // A frame of 5 bins takes 16 + 5 * 8 = 56 bytes.
    Bytes& frame(const StoredFrame& f, int bins = -1) {
        put(static_cast<float>(f.time)).put(static_cast<int32_t>(bins < 0 ? f.bins() : bins));
        put(static_cast<int32_t>(f.window)).put(static_cast<int32_t>(f.frameSize));
        for (double v : f.rows) put(static_cast<float>(v));
        return *this;
    }
    void write(const std::filesystem::path& path) const {
        std::ofstream out(path, std::ios::binary);
        out.write(data.data(), static_cast<std::streamsize>(data.size()));
    }
    std::vector<char> data;
};

inline Bytes binary_header(int mode, float rate = 44100.0f, const std::string& sound = "a.wav",
                           int32_t length = 8) {
    Bytes b;
    b.put(static_cast<int32_t>(mode)).put(rate).put(length);
    // A length of 0 or less is still stored in the header, but no name bytes follow it.
    if (length > 0) b.text(sound, static_cast<size_t>(length));
    return b;
}

inline void write_binary(const std::filesystem::path& path, int mode, const std::vector<StoredFrame>& frames) {
    Bytes b = binary_header(mode);
    for (const StoredFrame& f : frames) b.frame(f);
    b.write(path);
}

struct SdifLayout {
    int mode = 5;
    double rate = 44100.0;
    int channels = 1;
    int fftSize = 1024;
    int headerStream = 1;
    bool withHeader = true;
    bool withMap = true;
    int dataType = sdif::eFloat4;
    std::vector<double> headerValues;  // replaces mode, rate, channels, fft size when given
};

inline void write_sdif(const std::filesystem::path& path, const SdifLayout& layout,
                       const std::vector<StoredFrame>& frames) {
    sdif_library_setup();
    Pelmar::SDIFEntity file;
    // The mode ends the type name, so mode 5 gives 1GB5, used for both the data matrix and its
    // frame.
    const std::string data = "1GB" + std::to_string(layout.mode);
    file.AddMatrixType("IGBG", "gabmode, samplerate, nchannels, fftsize, numframes");
    file.AddMatrixType("XS2C", "stream_id, channel");
    file.AddMatrixType("IGBF", "windowsize, framesize");
    file.AddMatrixType(data, "first, second");
    file.AddFrameType("IGBG", "IGBG gabaritinfo; XS2C stream2channel_map");
    file.AddFrameType(data, "IGBF frameinfo; " + data + " fftdata");
    Pelmar::SDIFNameValueTable table;
    table.AddValue("Soundfile", "voice.wav");
    file.AddNVT(table);
    if (!file.OpenWrite(path.string())) throw std::runtime_error("cannot write " + path.string());
    if (layout.withHeader) {
        Pelmar::SDIFFrame header;
        header.SetHeader("IGBG", layout.headerStream, -1.0);
        std::vector<double> values = layout.headerValues;
        if (values.empty())
            values = {double(layout.mode), layout.rate, double(layout.channels), double(layout.fftSize), -1.0};
        // The width follows the number of values, so `headerValues` can also make a header with
        // too few or too many columns.
        Pelmar::SDIFMatrix info("IGBG", 1, static_cast<int>(values.size()), sdif::eFloat4);
        for (size_t j = 0; j < values.size(); ++j) info.Set(0, static_cast<int>(j), static_cast<float>(values[j]));
        header.AddMatrix(info);
        if (layout.withMap) {
            Pelmar::SDIFMatrix map("XS2C", layout.channels, 2, sdif::eInt4);
            for (int i = 0; i < layout.channels; ++i) {
                map.Set(i, 0, i);
                map.Set(i, 1, i);
            }
            header.AddMatrix(map);
        }
        file.WriteFrame(header);
    }
    for (const StoredFrame& f : frames) {
        Pelmar::SDIFFrame frame;
        frame.SetHeader(data, f.stream, f.time);
        Pelmar::SDIFMatrix info("IGBF", 1, 2, sdif::eUInt4);
        info.Set(0, 0, f.window);
        info.Set(0, 1, f.frameSize);
        frame.AddMatrix(info);
        Pelmar::SDIFMatrix values(data, f.bins(), 2, layout.dataType);
        for (int k = 0; k < f.bins(); ++k) {
            values.Set(k, 0, f.rows[2 * static_cast<size_t>(k)]);
            values.Set(k, 1, f.rows[2 * static_cast<size_t>(k) + 1]);
        }
        frame.AddMatrix(values);
        file.WriteFrame(frame);
    }
    file.Close();
}

}  // namespace ica_data_test
