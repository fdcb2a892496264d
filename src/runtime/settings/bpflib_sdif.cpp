// The SDIF branch of the break-point file library: files of frames whose first matrix gives one
// point per frame, read and written through the SDIF object layer.
#include <cstdio>
#include <memory>
#include <string>

#include "PELMAR_SDIF/pelmar/SdifFile.h"
#include "PELMAR_SDIF/pelmar/SdifRWLowLevel.h"
#include "PELMAR_SDIF/pelmar/sdifentity.h"
#include "platform/system.h"
#include "runtime/sdif_setup.h"
#include "runtime/settings/bpflib.h"

// Reads and writes break-point curves through a handle that owns one SDIF entity. Opening for
// reading checks the selected signatures and records them with a stream ID; the read call then
// walks the frames, narrows the entity's own selection as it goes and fills the caller's curve.
// Opening for writing attaches the descriptive text tables first. Both opens hold the handle in a
// unique_ptr until they succeed, after which the caller owns it and must pass it to bpf_SdifClose.
// Format detection uses a temporary entity and needs no handle.
struct bpf_sdif_file {
    Pelmar::SDIFEntity entity;
    int streamId = 0;
    sdif::SdifSignature frameSignature = 0;
    sdif::SdifSignature matrixSignature = 0;
};

namespace {

constexpr sdif::SdifSignature k1FQ0 = sdif::SdifSignatureConst('1', 'F', 'Q', '0');

Pelmar::SelectionSet setOf(std::uint32_t value) {
    Pelmar::SelectionSet set;
    set.Insert(value);
    return set;
}

// The signature a selection list yields for the format, or 0 when the list names one that the
// format does not allow. An empty list of the f0 kind receives "1FQ0".
sdif::SdifSignature checkedSignature(Pelmar::SDIFEntity& entity, bool frames, int format) {
    Pelmar::SelectionSet selected;
    frames ? entity.CollectFrameSelection(selected) : entity.CollectMatrixSelection(selected);
    // Other formats accept any signature. An empty list reports 1FQ0 here but leaves the entity's
    // selection as it was.
    if (format != BPF_FORMAT_SDIF_F0) return selected.Empty() ? k1FQ0 : *selected.begin();
    if (selected.Empty()) {
        frames ? entity.IntersectFrameSelection(setOf(k1FQ0)) : entity.IntersectMatrixSelection(setOf(k1FQ0));
        return k1FQ0;
    }
    // One foreign signature refuses the whole list, even when 1FQ0 is in it too.
    for (std::uint32_t s : selected)
        if (s != k1FQ0) return 0;
    return k1FQ0;
}

// Tab and newline separate the entries of an SDIF name-value table, so a value must not contain
// them.
std::string flattened(std::string text) {
    for (char& c : text)
        if (c == '\t' || c == '\n') c = ' ';
    return text;
}

}  // namespace

int bpf_SdifDetectFormat(const char* name, int* format) {
    // Set first, so that a failed open or an exception leaves the format unknown.
    if (format) *format = BPF_FORMAT_UNKNOWN;
    try {
        Pelmar::SDIFEntity entity;
        if (!entity.OpenRead(name)) return 0;
        entity.ChangeSelection(":1FQ0");
        Pelmar::SDIFFrame frame;
        // One frame that passes the selection is enough; an SDIF file without any still counts as
        // generic, and the result is 1 either way.
        const bool found = entity.IsOpen() && entity.ReadNextFrame(frame) != 0;
        entity.Close();
        if (format) *format = found ? BPF_FORMAT_SDIF_F0 : BPF_FORMAT_SDIF_GENERIC;
        return 1;
    } catch (const Pelmar::SDIFException&) {
        // A damaged file is simply not a break-point file.
        return 0;
    }
}

bpf_sdif_file* bpf_SdifOpenRead(const char* name, int format) {
    sdif_library_setup();
    auto file = std::make_unique<bpf_sdif_file>();
    if (!file->entity.OpenRead(name ? name : "")) return nullptr;
    // Both checks run before the test, so that the message can name both signatures at once.
    const sdif::SdifSignature frame = checkedSignature(file->entity, true, format);
    const sdif::SdifSignature matrix = checkedSignature(file->entity, false, format);
    if (frame == 0 || matrix == 0) {
        const char* which = frame == 0 && matrix == 0 ? "frame and matrix" : frame == 0 ? "frame" : "matrix";
        std::fprintf(stderr, "bpflib error in SDIF selection for %s signature of file %s:\ncan only be ", which,
                     name ? name : "");
        std::fputs("1FQ0!\n", stderr);  // the one signature the f0 kind allows
        return nullptr;
    }
    Pelmar::SelectionSet streams;
    file->entity.CollectStreamSelection(streams);
    // 0 stands for "no stream selected" and is also a possible stream ID.
    file->streamId = streams.Empty() ? 0 : static_cast<int>(*streams.begin());
    file->frameSignature = frame;
    file->matrixSignature = matrix;
    return file.release();
}

// Returns the number of points, which may be 0, or -1 for a null argument or when the curve can't
// grow. In the latter case the points read so far stay in the curve.
int bpf_SdifReadBreakPoint(bpf_sdif_file* file, bpf_curve* curve, int /*format*/, int stream) {
    if (!file || !curve) return -1;
    curve->count = 0;
    Pelmar::SDIFEntity& entity = file->entity;
    // With stream -1 the first frame decides: if it belongs to stream 3, only stream 3 is selected
    // from then on.
    bool streamFixed = stream != -1;
    if (streamFixed) entity.IntersectStreamSelection(setOf(static_cast<std::uint32_t>(stream)));
    bool frameFixed = false;
    bool matrixFixed = false;
    Pelmar::SDIFFrame frame;
    while (entity.IsOpen()) {
        if (entity.ReadNextFrame(frame) == 0) break;
        if (!streamFixed) {
            entity.IntersectStreamSelection(setOf(static_cast<std::uint32_t>(frame.GetStreamID())));
            streamFixed = true;
        }
        // Fixed before the matrix test below, so even a frame without matrices settles the stream
        // and the frame type.
        if (!frameFixed) {
            entity.IntersectFrameSelection(setOf(frame.GetSignature()));
            frameFixed = true;
        }
        if (frame.GetNbMatrix() == 0) continue;
        const Pelmar::SDIFMatrix& matrix = frame.GetMatrix(0);
        if (frame.GetNbMatrix() > 1) {
            std::fprintf(stderr,
                         "bpf_SdifReadBreakPoint::warning more than a single matrix selected in SDIF Frames, we'll "
                         "select %s \n",
                         matrix.GetStringSignature().c_str());
        }
        if (!matrixFixed) {
            entity.IntersectMatrixSelection(setOf(matrix.GetSignature()));
            matrixFixed = true;
        }
        // Capacity goes 0, 10, 20, 40 and so on, making room before the point is stored.
        if (curve->count >= curve->capacity &&
            !bpf_grow(curve, curve->capacity > 0 ? 2 * curve->capacity : 10)) {
            return -1;
        }
        // An empty matrix adds no point, though it may already have fixed the matrix type.
        if (matrix.RowCount() >= 1 && matrix.ColumnCount() >= 1) {
            curve->times[curve->count] = static_cast<float>(frame.GetTime());
            curve->values[curve->count] = static_cast<float>(matrix.Get<double>(0, 0));
            ++curve->count;
        }
    }
    return curve->count;
}

bpf_sdif_file* bpf_SdifOpenWrite(const char* name, int format, const std::vector<std::string>* userTexts) {
    sdif_library_setup();
    auto file = std::make_unique<bpf_sdif_file>();
    Pelmar::SDIFNameValueTable table;
    table.SetStreamID(sdif::SdifNameValueReadID);
    table.AddValue("TableName", format == BPF_FORMAT_SDIF_F0        ? "FundamentalFrequency"
                                : format == BPF_FORMAT_SDIF_GENERIC ? "GenericBreakPointFunction"
                                                                    : "");
    table.AddValue("WrittenBy", flattened("Kestrin Version : 1.0"));
    table.AddValue("Date", flattened(krv::platform::local_time_text()));
    // SDIF keeps these tables ahead of the first frame, so they are added before the file is
    // opened for writing.
    file->entity.AddNVT(table);
    if (userTexts && !userTexts->empty()) {
        Pelmar::SDIFNameValueTable user;
        user.SetStreamID(sdif::SdifNameValueReadID);
        // Entries pair up as name, value: four strings make two entries. An odd count such as
        // three stores none and only warns; opening goes on.
        if (userTexts->size() % 2 == 0) {
            for (std::size_t i = 0; i + 1 < userTexts->size(); i += 2) user.AddValue((*userTexts)[i], (*userTexts)[i + 1]);
        } else {
            std::fprintf(stderr,
                         "bpf_SdifOpenWrite: warning adding user supplied NVTs failed.\nThe list of strings contains "
                         "%u elements.\nIt should have an even number of entries ",
                         static_cast<unsigned>(userTexts->size()));
        }
        file->entity.AddNVT(user);
    }
    if (!file->entity.OpenWrite(name ? name : "")) return nullptr;
    return file.release();
}

void bpf_SdifClose(bpf_sdif_file* file) { delete file; }
