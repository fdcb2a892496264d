// The frame directory walked by the input: a length byte and up to 64 walk bytes, then the
// file. Each walk byte picks a step of the iterator or a change of the selection.
#include <algorithm>

#include "fuzz_support.h"
#include "sdif_fuzz_support.h"

namespace {

// Bit i of b puts names[i] into the set.
Pelmar::SelectionSet signature_set(uint8_t b) {
    static const char* names[] = {"1FQ0", "1PIC", "1TRC", "1ENV", "XGLO", "1GB0", "1GB1", "ZZZZ"};
    Pelmar::SelectionSet set;
    set.SetInForce(true);
    for (int i = 0; i < 8; ++i)
        if (b & (1 << i)) set.Insert(sdif::SdifSignatureFromString(names[i]));
    return set;
}

void walk(Pelmar::SDIFEntity& entity, const uint8_t* steps, size_t count) {
    Pelmar::SDIFEntity::FRIterator it = entity.CurrentPos();
    // Volatile, so that the reads summed into it are not optimised away.
    volatile double sink = 0;
    for (size_t i = 0; i < count; ++i) {
        const uint8_t b = steps[i];
        try {
            switch (b % 9) {
            case 0: ++it; break;
            case 1: --it; break;
            case 2: {
                if (it == entity.end()) break;
                Pelmar::SDIFFrame& frame = *it;
                // Just cell (0, 0) is read, once both counts are seen to be above zero, as an
                // empty matrix has no such cell.
                for (unsigned m = 0; m < frame.GetNbMatrix(); ++m)
                    if (frame.GetMatrix(m).RowCount() > 0 && frame.GetMatrix(m).ColumnCount() > 0)
                        sink = sink + frame.GetMatrix(m).Get<double>(0, 0);
                break;
            }
            case 3: it.GotoPos(); break;
            case 4: sink = sink + double(it.GetLocation().GetPosition()); break;
            // The iterator is taken again after Rewind so that the next steps go on from the
            // entity's new position.
            case 5: entity.Rewind(); it = entity.CurrentPos(); break;
            // The byte that picked the step also makes the set: 15 % 9 is 6, and 15 >> 1 is 7,
            // which selects 1FQ0, 1PIC and 1TRC.
            case 6: entity.IntersectMatrixSelection(signature_set(b >> 1)); break;
            case 7: entity.ResetMatrixSelection(); break;
            case 8: entity.IntersectFrameSelection(signature_set(b >> 1)); break;
            }
        } catch (const Pelmar::SDIFException&) {  // a clear refusal; the walk goes on
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    krvfuzz::sdif_setup();
    // The cap keeps the walk bytes inside the input. With size 10 and a first byte of 70, 70 % 65
    // is 5, so 5 bytes are steps and the last 4 are the file.
    const size_t count = std::min<size_t>({size_t(data[0] % 65), size - 1});
    krvfuzz::InputFile file(data + 1 + count, size - 1 - count, ".sdif");
    // Declared after file, so it is destroyed before the file is removed from disk.
    Pelmar::SDIFEntity entity;
    try {
        if (entity.OpenRead(file.path()) != 1) return 0;
        if (entity.EnableFrameDir() != 1) return 0;
    } catch (const Pelmar::SDIFException&) {
        return 0;
    }
    walk(entity, data + 1, count);
    return 0;
}
