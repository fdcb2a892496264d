// An SDIF file read whole through the SDIF object layer: its name-value tables, its type
// declarations and its frames in file order.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "PELMAR_SDIF/pelmar/SdifRWLowLevel.h"
#include "PELMAR_SDIF/pelmar/sdifentity.h"
#include "driver/krv.h"

namespace krvtest {

struct SdifContents {
    bool opened = false;
    std::vector<Pelmar::SDIFNameValueTable> tables;
    std::string types;
    std::vector<Pelmar::SDIFFrame> frames;

    std::string value(const std::string& name) const {
        std::string v;
        for (const auto& table : tables)
            if (table.GetValue(name, v)) return v;
        return "<absent>";
    }
    // The frames of one signature.
    std::vector<const Pelmar::SDIFFrame*> with(const std::string& signature) const {
        std::vector<const Pelmar::SDIFFrame*> found;
        for (const auto& frame : frames)
            if (sdif::SdifSignatureAsText(frame.GetSignature()) == signature) found.push_back(&frame);
        return found;
    }
};

inline SdifContents read_sdif(const std::string& path) {
    sdif_library_setup();
    SdifContents contents;
    Pelmar::SDIFEntity file;
    if (file.OpenRead(path) != 1) return contents;
    contents.opened = true;
    for (int i = 0; i < file.GetNbNVT(); ++i) contents.tables.push_back(file.GetNVT(static_cast<unsigned>(i)));
    contents.types = file.GetTypeString();
    Pelmar::SDIFFrame frame;
    try {
        while (file.IsOpen())
            if (file.ReadNextFrame(frame) > 0) contents.frames.push_back(frame);
    } catch (const Pelmar::SDIFEof&) {
    }
    return contents;
}

// Column j of a matrix as doubles.
inline std::vector<double> sdif_column(const Pelmar::SDIFMatrix& matrix, int j) {
    std::vector<double> values(static_cast<size_t>(matrix.RowCount()));
    for (int i = 0; i < matrix.RowCount(); ++i) values[i] = matrix.Get<double>(i, j);
    return values;
}

}  // namespace krvtest
