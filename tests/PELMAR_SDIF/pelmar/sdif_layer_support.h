// Helpers for the SDIF object layer tests: the handlers the program installs, a temporary
// folder, and small files of frames written through the layer itself.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "PELMAR_SDIF/pelmar/SdifFrame.h"
#include "PELMAR_SDIF/pelmar/SdifMatrix.h"
#include "PELMAR_SDIF/pelmar/sdif_test_support.h"
#include "PELMAR_SDIF/pelmar/sdifentity.h"
#include "runtime/sdif_setup.h"

namespace sdiflayer {

class TempDir {
public:
    TempDir()
        : mPath(std::filesystem::temp_directory_path() /
                ("krv-sdif-layer-" + std::to_string(std::random_device{}()) + std::to_string(counter()++))) {
        std::filesystem::create_directories(mPath);
    }
    ~TempDir() {
        std::error_code ignored;
        std::filesystem::remove_all(mPath, ignored);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    std::string path(const std::string& name) const { return (mPath / name).string(); }

private:
    static int& counter() {
        static int n = 0;
        return n;
    }
    std::filesystem::path mPath;
};

inline std::string file_bytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

inline void write_bytes(const std::string& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary);
    out << bytes;
}

// A bare core file for writing straight into; releases the headers that writing makes.
class ScratchFile : public sdiftest::BareFile {
public:
    ~ScratchFile() {
        if (get()->CurrFrameHeader) sdif::SdifFrameHeaderFree(get()->CurrFrameHeader);
        get()->CurrFrameHeader = nullptr;
        if (get()->CurrMatrixHeader) sdif::SdifMatrixHeaderFree(get()->CurrMatrixHeader);
        get()->CurrMatrixHeader = nullptr;
    }
};

// One matrix of a frame to write: its cells row by row.
struct MatrixSpec {
    const char* signature;
    int rows;
    int columns;
    std::vector<double> cells;
    int dataType = sdif::eFloat4;
};

struct FrameSpec {
    const char* signature;
    int stream;
    double time;
    std::vector<MatrixSpec> matrices;
};

inline Pelmar::SDIFMatrix make_matrix(const MatrixSpec& spec) {
    Pelmar::SDIFMatrix m(spec.signature, spec.rows, spec.columns, spec.dataType);
    for (int r = 0; r < spec.rows; ++r)
        for (int c = 0; c < spec.columns; ++c) {
            const std::size_t i = static_cast<std::size_t>(r * spec.columns + c);
            m.Set(r, c, i < spec.cells.size() ? spec.cells[i] : 0.0);
        }
    return m;
}

inline Pelmar::SDIFFrame make_frame(const FrameSpec& spec) {
    Pelmar::SDIFFrame frame;
    frame.SetHeader(spec.signature, spec.stream, spec.time);
    for (const MatrixSpec& m : spec.matrices) frame.AddMatrix(make_matrix(m));
    return frame;
}

// The 1GB0/1GB1/1GB2 types of the selection and directory tests.
inline void declare_test_types(Pelmar::SDIFEntity& entity) {
    for (const char* m : {"1GB0", "1GB1", "1GB2"}) entity.AddMatrixType(m, "v");
    for (const char* f : {"1GB0", "1GB1"}) entity.AddFrameType(f, "1GB0 a; 1GB1 b; 1GB2 c");
}

// Writes the frames; the types callback declares what the frames need.
template <class Declare>
void write_file(const std::string& path, const std::vector<FrameSpec>& frames, Declare declare) {
    Pelmar::SDIFEntity entity;
    declare(entity);
    ASSERT_EQ(entity.OpenWrite(path), 1);
    for (const FrameSpec& f : frames) entity.WriteFrame(make_frame(f));
    ASSERT_EQ(entity.Close(), 1);
}

inline void write_file(const std::string& path, const std::vector<FrameSpec>& frames) {
    write_file(path, frames, [](Pelmar::SDIFEntity&) {});
}

// A 1FQ0 frame with one 1 x 1 1FQ0 matrix.
inline FrameSpec f0_frame(int stream, double time, double value) {
    return {"1FQ0", stream, time, {{"1FQ0", 1, 1, {value}}}};
}

// The handlers of the running program: the layer's error handler and the program's warning
// handler, put back as they were afterwards.
class LayerTest : public ::testing::Test {
protected:
    void SetUp() override {
        sdiftest::library();
        Pelmar::InitLayer(nullptr);
        sdif::SdifInstallWarningHandler(SdifOpeningWarningHandler);
    }

    sdiftest::SdifStateGuard mGuard;
    TempDir mDir;
};

// Reads every remaining frame: (signature, stream, time, matrix signatures).
struct ReadFrame {
    std::string signature;
    int stream;
    double time;
    std::vector<std::string> matrices;
    bool operator==(const ReadFrame&) const = default;
};

inline std::vector<ReadFrame> read_all(Pelmar::SDIFEntity& entity) {
    std::vector<ReadFrame> frames;
    Pelmar::SDIFFrame frame;
    while (entity.IsOpen()) {
        if (entity.ReadNextFrame(frame) == 0) break;
        ReadFrame r{sdif::SdifSignatureAsText(frame.GetSignature()), frame.GetStreamID(), frame.GetTime(), {}};
        for (unsigned i = 0; i < frame.GetNbMatrix(); ++i) r.matrices.push_back(frame.GetMatrix(i).GetStringSignature());
        frames.push_back(r);
    }
    return frames;
}

inline Pelmar::SelectionSet signatures(std::initializer_list<const char*> list) {
    Pelmar::SelectionSet set;
    set.SetInForce(true);
    for (const char* s : list) set.Insert(sdif::SdifSignatureFromString(s));
    return set;
}

inline Pelmar::SelectionSet ids(std::initializer_list<unsigned> list) {
    Pelmar::SelectionSet set;
    set.SetInForce(true);
    for (unsigned v : list) set.Insert(v);
    return set;
}

inline std::vector<std::string> members_as_text(const Pelmar::SelectionSet& set) {
    std::vector<std::string> out;
    for (std::uint32_t v : set) out.push_back(sdif::SdifSignatureAsText(v));
    return out;
}

}  // namespace sdiflayer
