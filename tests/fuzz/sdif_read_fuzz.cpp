// SDIF files read the way the program reads them: open, every frame and every cell, then back to
// the first data frame and one more frame. Only the layer's own exceptions may come out.
#include "fuzz_support.h"
#include "sdif_fuzz_support.h"

namespace {

void read_cells(const Pelmar::SDIFFrame& frame) {
    volatile double sink = 0;
    for (unsigned i = 0; i < frame.GetNbMatrix(); ++i) {
        const Pelmar::SDIFMatrix& m = frame.GetMatrix(i);
        // A matrix may have any number of rows of no column.
        for (int r = 0; m.ColumnCount() > 0 && r < m.RowCount(); ++r)
            for (int c = 0; c < m.ColumnCount(); ++c) sink = sink + m.Get<double>(r, c);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    krvfuzz::sdif_setup();
    krvfuzz::InputFile file(data, size, ".sdif");
    Pelmar::SDIFEntity entity;
    try {
        if (entity.OpenRead(file.path()) != 1) return 0;
        Pelmar::SDIFFrame frame;
        while (entity.IsOpen()) {
            if (entity.ReadNextFrame(frame) == 0) break;
            read_cells(frame);
        }
    } catch (const Pelmar::SDIFException&) {  // a clear refusal
    }
    try {
        if (entity.HasOpenFile() && entity.Rewind() == 1 && entity.IsOpen()) {
            Pelmar::SDIFFrame frame;
            if (entity.ReadNextFrame(frame) > 0) read_cells(frame);
        }
    } catch (const Pelmar::SDIFException&) {
    }
    return 0;
}
