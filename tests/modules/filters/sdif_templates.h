// Small SDIF template files for the template filters' tests, written through the program's own
// SDIF layer: an info frame (IGBG templates, IAVS averaged spectra, IGEN envelopes) and data
// frames of one or more matrices.
#pragma once

#include <stdexcept>
#include <string>
#include <vector>

#include "PELMAR_SDIF/pelmar/sdifentity.h"
#include "driver/krv.h"

namespace krvtest::filters {

// Rows come first, then columns. The writer takes the column count from the first row, so all rows
// must have the same length.
struct SdifMatrixSpec {
    std::string signature;
    std::vector<std::vector<double>> rows;
};

// Stream and time go into the frame header. The matrices are written in the order they have here.
struct SdifFrameSpec {
    std::string signature;
    int stream = 0;
    double time = 0.0;
    std::vector<SdifMatrixSpec> matrices;
};

// One-column matrix of the values.
inline SdifMatrixSpec column(const std::string& signature, const std::vector<double>& values) {
    SdifMatrixSpec m{signature, {}};
    for (double v : values) m.rows.push_back({v});
    return m;
}
// Window size and frame size, both 1024, which fits the 513 bins used for full templates.
inline SdifMatrixSpec frame_info() { return {"IGBF", {{1024, 1024}}}; }

// Declares the types, opens the file, then writes the frames in the order given. Nothing is
// sorted, so callers must list them by ascending time.
inline void write_sdif_frames(const std::string& path, const std::vector<SdifFrameSpec>& frames) {
    sdif_library_setup();
    Pelmar::SDIFEntity entity;
    entity.AddMatrixType("IGBF", "windowsize, framesize");
    entity.AddMatrixType("IGBG", "gabmode, samplerate");
    entity.AddMatrixType("IAVS", "samplerate, nchannels, fftsize, exponent");
    entity.AddMatrixType("IGEN", "samplerate");
    entity.AddMatrixType("1AVS", "ampl_mean, ampl_std");
    // Declares 1GB0 to 1GB9, so tests can write a template of any mode digit.
    for (int mode = 0; mode <= 9; ++mode) entity.AddMatrixType("1GB" + std::to_string(mode), "amp, phase");
    entity.AddFrameType("IGBG", "IGBG info");
    entity.AddFrameType("IAVS", "IAVS info");
    entity.AddFrameType("IGEN", "IGEN info");
    entity.AddFrameType("1AVS", "IGBF frameinfo; 1AVS spectral_data");
    // Each template frame type accepts the window description and a values matrix with the frame's
    // own signature.
    for (int mode = 0; mode <= 9; ++mode) {
        const std::string sig = "1GB" + std::to_string(mode);
        entity.AddFrameType(sig, "IGBF frameinfo; " + sig + " values");
    }
    // Throwing makes the test fail here rather than later on an absent file.
    if (!entity.OpenWrite(path)) throw std::runtime_error("cannot write " + path);
    for (const SdifFrameSpec& f : frames) {
        Pelmar::SDIFFrame frame;
        frame.SetHeader(f.signature, f.stream, f.time);
        for (const SdifMatrixSpec& m : f.matrices) {
            const int rows = static_cast<int>(m.rows.size());
            // A matrix without rows still gets one column, since there is no first row to measure.
            const int columns = rows > 0 ? static_cast<int>(m.rows[0].size()) : 1;
            // Values are stored in single precision. Numbers such as 0.5 and 44100 survive this
            // exactly, but most decimal fractions are rounded.
            Pelmar::SDIFMatrix matrix(m.signature, rows, columns, sdif::eFloat4);
            for (int r = 0; r < rows; ++r)
                for (int c = 0; c < columns; ++c) matrix.Set(r, c, static_cast<float>(m.rows[r][c]));
            frame.AddMatrix(matrix);
        }
        entity.WriteFrame(frame);
    }
    entity.Close();
}

}  // namespace krvtest::filters
