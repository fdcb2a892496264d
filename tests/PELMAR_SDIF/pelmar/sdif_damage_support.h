// Reading a whole SDIF file the way the program does (OpenRead, then ReadNextFrame while the
// entity is open) and summing up how it went: the frames, the exception, the warnings and what
// the core printed.
#pragma once

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "PELMAR_SDIF/pelmar/sdif_layer_support.h"

namespace sdifdamage {

// A frame with no matrix, or whose first matrix is empty.
constexpr double kNoCell = -1.0e300;

struct Cell {
    std::string signature;
    double time;
    double first;  // the first cell of the first matrix
    bool operator==(const Cell& o) const { return signature == o.signature && time == o.time && first == o.first; }
};

inline std::ostream& operator<<(std::ostream& out, const Cell& c) {
    return out << c.signature << "@" << c.time << "=" << c.first;
}

enum class Thrown { None, Eof, BadHeader, BadFormatVersion, UnDefined, ReDefined, MatrixDataError, TokenLength, Other };

inline Thrown classify(const Pelmar::SDIFException& e) {
    if (dynamic_cast<const Pelmar::SDIFEof*>(&e)) return Thrown::Eof;
    if (dynamic_cast<const Pelmar::SDIFBadHeader*>(&e)) return Thrown::BadHeader;
    if (dynamic_cast<const Pelmar::SDIFBadFormatVersion*>(&e)) return Thrown::BadFormatVersion;
    if (dynamic_cast<const Pelmar::SDIFUnDefined*>(&e)) return Thrown::UnDefined;
    if (dynamic_cast<const Pelmar::SDIFReDefined*>(&e)) return Thrown::ReDefined;
    if (dynamic_cast<const Pelmar::SDIFMatrixDataError*>(&e)) return Thrown::MatrixDataError;
    if (dynamic_cast<const Pelmar::SDIFTokenLength*>(&e)) return Thrown::TokenLength;
    return Thrown::Other;
}

inline std::ostream& operator<<(std::ostream& out, Thrown t) {
    static const char* names[] = {"none", "SDIFEof", "SDIFBadHeader", "SDIFBadFormatVersion", "SDIFUnDefined",
                                  "SDIFReDefined", "SDIFMatrixDataError", "SDIFTokenLength", "other"};
    return out << names[static_cast<int>(t)];
}

struct Outcome {
    int open = 0;
    std::vector<Cell> frames;
    Thrown thrown = Thrown::None;
    bool atOpen = false;
    std::string message;
    std::vector<int> warnings;
    std::string printed;
    bool stillOpen = false;
};

inline bool ends_with(const std::string& text, const std::string& end) {
    return text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
}

inline std::string malformed(const std::string& name) {
    return std::string(KRV_SOURCE_DIR) + "/tests/PELMAR_SDIF/malformed/" + name;
}
inline std::string older(const std::string& name) {
    return std::string(KRV_SOURCE_DIR) + "/tests/PELMAR_SDIF/older/" + name;
}

// The program's warning rule, recording the tags it sees.
inline std::vector<int>& recorded_warnings() {
    static std::vector<int> tags;
    return tags;
}
inline int recording_warning_handler(std::int32_t tag, std::int32_t level, const char* text, sdif::SdifFile* file,
                                     sdif::SdifErrorRecord* record, const char* source, int line) {
    recorded_warnings().push_back(tag);
    return SdifOpeningWarningHandler(tag, level, text, file, record, source, line);
}

class DamageTest : public sdiflayer::LayerTest {
protected:
    void SetUp() override {
        LayerTest::SetUp();
        sdif::SdifInstallWarningHandler(recording_warning_handler);
    }
};

inline Cell summary(const Pelmar::SDIFFrame& f) {
    double first = kNoCell;
    if (f.GetNbMatrix() > 0) {
        const Pelmar::SDIFMatrix& m = f.GetMatrix(0u);
        if (m.RowCount() > 0 && m.ColumnCount() > 0) first = m.Get<double>(0, 0);
    }
    return {sdif::SdifSignatureAsText(f.GetSignature()), f.GetTime(), first};
}

// Every frame of the file, through the program's reading loop. A bound on the loop keeps a
// reader that never ends from hanging the test.
inline Outcome read_fixture(const std::string& name) {
    Outcome out;
    recorded_warnings().clear();
    sdiftest::CapturedSdifStream printed;
    Pelmar::SDIFEntity e;
    try {
        out.open = e.OpenRead(name);
    } catch (const Pelmar::SDIFException& ex) {
        out.thrown = classify(ex);
        out.atOpen = true;
        out.message = ex.what();
    }
    if (!out.atOpen) {
        Pelmar::SDIFFrame f;
        try {
            for (int guard = 0; e.IsOpen() && guard < 1000; ++guard)
                if (e.ReadNextFrame(f) > 0) out.frames.push_back(summary(f));
        } catch (const Pelmar::SDIFException& ex) {
            out.thrown = classify(ex);
            out.message = ex.what();
        }
        out.stillOpen = e.IsOpen();
    }
    out.warnings = recorded_warnings();
    out.printed = printed.text();
    return out;
}

struct RowsRead {
    int open = 0;
    std::vector<double> firstColumn;
    std::string printed;
};

// The first column of every row read, all frames in turn.
inline RowsRead read_rows(const std::string& name) {
    RowsRead out;
    sdiftest::CapturedSdifStream printed;
    testing::internal::CaptureStderr();
    Pelmar::SDIFEntity e;
    out.open = e.OpenRead(name);
    Pelmar::SDIFFrame f;
    while (e.IsOpen()) {
        if (e.ReadNextFrame(f) == 0) break;
        for (unsigned i = 0; i < f.GetNbMatrix(); ++i)
            for (int r = 0; r < f.GetMatrix(i).RowCount(); ++r) out.firstColumn.push_back(f.GetMatrix(i).Get<double>(r, 0));
    }
    out.printed = printed.text() + testing::internal::GetCapturedStderr();
    return out;
}

}  // namespace sdifdamage
