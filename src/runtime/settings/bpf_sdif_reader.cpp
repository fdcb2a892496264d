/*
 * Turns the frames of an SDIF file into the plain BPFFrameInfo records that a break-point function
 * reads. open_sdif_bpf_reader probes the name first, then opens a Pelmar entity and hands it, with
 * the name, to an SdifFrameReader. The reader pulls frames from that entity. Its restrict methods
 * narrow the entity's selection and also keep the sets, because checkWhole opens the file a second
 * time and has to apply them there.
 */
#include "runtime/settings/bpf_sdif_reader.h"

#include <cmath>
#include <cstdio>
#include <map>
#include <memory>
#include <new>
#include <optional>
#include <stdexcept>

#include "PELMAR_SDIF/pelmar/SdifFile.h"
#include "PELMAR_SDIF/pelmar/SdifRWLowLevel.h"
#include "PELMAR_SDIF/pelmar/sdifentity.h"
#include "runtime/krverror.h"
#include "runtime/sdif_setup.h"

namespace {

class SdifFrameReader : public BPFFrameReader {
public:
    SdifFrameReader(std::unique_ptr<Pelmar::SDIFEntity> entity, std::string name)
        : mEntity(std::move(entity)), mName(std::move(name)) {}

    // Works on an entity of its own, so the reading position of mEntity does not move.
    void checkWhole() override {
        Pelmar::SDIFEntity whole;
        if (!whole.OpenRead(mName)) return;
        if (mStreams) whole.IntersectStreamSelection(*mStreams);
        if (mFrameTypes) whole.IntersectFrameSelection(*mFrameTypes);
        if (mMatrixTypes) whole.IntersectMatrixSelection(*mMatrixTypes);
        Pelmar::SDIFFrame frame;
        std::map<int, double> last;
        while (whole.IsOpen()) {
            if (whole.ReadNextFrame(frame) == 0) continue;
            const double time = frame.GetTime();
            const int stream = frame.GetStreamID();
            char text[160];
            // This test comes before the comparison below, since a comparison with a NaN is false
            // and such a time would pass as ordered.
            if (!std::isfinite(time)) {
                std::snprintf(text, sizeof text, "a frame time of stream %d is not a finite number", stream);
                throw std::runtime_error(text);
            }
            // Times are compared within a stream, as streams may interleave: stream 2 at 0.1 after
            // stream 1 at 0.5 passes, but stream 1 at 0.4 after that throws. Equal times pass.
            const auto seen = last.find(stream);
            if (seen != last.end() && time < seen->second) {
                // %f writes more than 300 digits for the largest doubles; snprintf then cuts the
                // text to the buffer.
                std::snprintf(text, sizeof text, "the frame times of stream %d go back from %f to %f", stream,
                              seen->second, time);
                throw std::runtime_error(text);
            }
            last[stream] = time;
        }
    }

    bool readNextFrame(BPFFrameInfo& info) override {
        while (mEntity->IsOpen()) {
            // A zero result does not end the reading; only the closing of the entity does.
            if (mEntity->ReadNextFrame(mFrame) == 0) continue;
            info.time = mFrame.GetTime();
            info.streamId = mFrame.GetStreamID();
            info.signature = sdif::SdifSignatureAsText(mFrame.GetSignature());
            // The caller may pass the same info again, so the matrices of the previous frame must
            // go first.
            info.matrices.clear();
            for (unsigned int i = 0; i < mFrame.GetNbMatrix(); ++i) {
                const Pelmar::SDIFMatrix& m = mFrame.GetMatrix(i);
                BPFMatrixInfo matrix;
                matrix.signature = m.GetStringSignature();
                matrix.rows = m.RowCount();
                matrix.columns = m.ColumnCount();
                // An empty matrix has no element (0, 0); element00 then keeps its initial 0.
                if (matrix.rows > 0 && matrix.columns > 0) matrix.element00 = m.Get<double>(0, 0);
                info.matrices.push_back(matrix);
            }
            return true;
        }
        return false;
    }

    void restrictStreams(const std::set<int>& streams) override {
        Pelmar::SelectionSet set;
        set.SetInForce(true);
        for (int id : streams) set.Insert(static_cast<std::uint32_t>(id));
        mEntity->IntersectStreamSelection(set);
        mStreams = set;
    }
    void restrictFrameTypes(const std::set<std::string>& signatures) override {
        mFrameTypes = signatureSet(signatures);
        mEntity->IntersectFrameSelection(*mFrameTypes);
    }
    void restrictMatrixTypes(const std::set<std::string>& signatures) override {
        mMatrixTypes = signatureSet(signatures);
        mEntity->IntersectMatrixSelection(*mMatrixTypes);
    }

private:
    static Pelmar::SelectionSet signatureSet(const std::set<std::string>& signatures) {
        Pelmar::SelectionSet set;
        set.SetInForce(true);
        for (const std::string& s : signatures) set.Insert(sdif::SdifSignatureFromString(s.c_str()));
        return set;
    }

    std::unique_ptr<Pelmar::SDIFEntity> mEntity;
    std::string mName;
    std::optional<Pelmar::SelectionSet> mStreams, mFrameTypes, mMatrixTypes;  // the restrictions made
    Pelmar::SDIFFrame mFrame;
};

}  // namespace

bool is_sdif_file_name(const std::string& name) {
    // Without a "::" rfind gives npos and substr keeps the whole name; "stdin::1FQ0" is cut to
    // "stdin" and refused like the bare name.
    const std::string file = name.substr(0, name.rfind("::"));
    for (const char* standard : {"", "-", "stdin", "stdout", "stderr"})
        if (file == standard) return false;
    return true;
}

bool is_sdif_file(const std::string& name) {
    sdif_library_setup();
    // The name test must stay on the left, as it keeps the probe away from the standard streams.
    return is_sdif_file_name(name) && sdif::SdifTestFileFormat(name.c_str());
}

BPFReaderOpening open_sdif_bpf_reader(const std::string& name) {
    // A text or missing file leaves no SDIF error behind.
    if (!is_sdif_file(name)) return {};
    std::unique_ptr<Pelmar::SDIFEntity> entity(new (std::nothrow) Pelmar::SDIFEntity);
    if (!entity) throw krv_2_99_94::ParameterError("BPF::init(const char *fname)", "failed to create entity\n", -1);
    BPFReaderOpening opening;
    try {
        // A plain false gives the same empty result as a file that is not SDIF; only an exception
        // adds a text.
        if (!entity->OpenRead(name)) return opening;
    } catch (const Pelmar::SDIFException& e) {
        opening.error = e.what();
        return opening;
    }
    opening.reader = std::make_unique<SdifFrameReader>(std::move(entity), name);
    return opening;
}
