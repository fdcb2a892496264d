#include "runtime/settings/bpf_sdif_reader.h"

#include <memory>
#include <new>

#include "PELMAR_SDIF/pelmar/SdifFile.h"
#include "PELMAR_SDIF/pelmar/SdifRWLowLevel.h"
#include "PELMAR_SDIF/pelmar/sdifentity.h"
#include "runtime/krverror.h"
#include "runtime/sdif_setup.h"

namespace {

class SdifFrameReader : public BPFFrameReader {
public:
    explicit SdifFrameReader(std::unique_ptr<Pelmar::SDIFEntity> entity) : mEntity(std::move(entity)) {}

    bool readNextFrame(BPFFrameInfo& info) override {
        while (mEntity->IsOpen()) {
            if (mEntity->ReadNextFrame(mFrame) == 0) continue;
            info.time = mFrame.GetTime();
            info.streamId = mFrame.GetStreamID();
            info.signature = sdif::SdifSignatureAsText(mFrame.GetSignature());
            info.matrices.clear();
            for (unsigned int i = 0; i < mFrame.GetNbMatrix(); ++i) {
                const Pelmar::SDIFMatrix& m = mFrame.GetMatrix(i);
                BPFMatrixInfo matrix;
                matrix.signature = m.GetStringSignature();
                matrix.rows = m.RowCount();
                matrix.columns = m.ColumnCount();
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
    }
    void restrictFrameTypes(const std::set<std::string>& signatures) override {
        mEntity->IntersectFrameSelection(signatureSet(signatures));
    }
    void restrictMatrixTypes(const std::set<std::string>& signatures) override {
        mEntity->IntersectMatrixSelection(signatureSet(signatures));
    }

private:
    static Pelmar::SelectionSet signatureSet(const std::set<std::string>& signatures) {
        Pelmar::SelectionSet set;
        set.SetInForce(true);
        for (const std::string& s : signatures) set.Insert(sdif::SdifSignatureFromString(s.c_str()));
        return set;
    }

    std::unique_ptr<Pelmar::SDIFEntity> mEntity;
    Pelmar::SDIFFrame mFrame;
};

}  // namespace

bool is_sdif_file_name(const std::string& name) {
    const std::string file = name.substr(0, name.rfind("::"));
    for (const char* standard : {"", "-", "stdin", "stdout", "stderr"})
        if (file == standard) return false;
    return true;
}

bool is_sdif_file(const std::string& name) {
    sdif_library_setup();
    return is_sdif_file_name(name) && sdif::SdifTestFileFormat(name.c_str());
}

BPFReaderOpening open_sdif_bpf_reader(const std::string& name) {
    // A text or missing file leaves no SDIF error behind.
    if (!is_sdif_file(name)) return {};
    std::unique_ptr<Pelmar::SDIFEntity> entity(new (std::nothrow) Pelmar::SDIFEntity);
    if (!entity) throw krv_2_99_94::ParameterError("BPF::init(const char *fname)", "failed to create entity\n", -1);
    BPFReaderOpening opening;
    try {
        if (!entity->OpenRead(name)) return opening;
    } catch (const Pelmar::SDIFException& e) {
        opening.error = e.what();
        return opening;
    }
    opening.reader = std::make_unique<SdifFrameReader>(std::move(entity));
    return opening;
}
