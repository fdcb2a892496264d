// Templates read from SDIF files: the info frame (IGBG templates, IAVS averaged spectra, IGEN
// spectral envelopes), the choice of this channel's stream, the template frames, and the
// envelope coefficients (cepstrum 999, all-pole model 9999) made into templates.
#include <algorithm>
#include <cmath>
#include <initializer_list>
#include <string>

#include "PELMAR_SDIF/pelmar/SdifFile.h"
#include "PELMAR_SDIF/pelmar/SdifRWLowLevel.h"
#include "PELMAR_SDIF/pelmar/sdifentity.h"
#include "PELMAR_SDIF/pelmar/sdifexception.h"
#include "dsp/spekra_fft.h"
#include "modules/filters/gabarit.h"
#include "norvix/norvix_expr.h"
#include "norvix/norvix_routines.h"
#include "runtime/krverror.h"
#include "runtime/langmessages.h"
#include "runtime/sdif_setup.h"
#include "runtime/util.h"

namespace {

constexpr const char* kConstructor = "Gabarit_Filtre::Gabarit_Filtre\n";

Pelmar::SelectionSet signature_set(std::initializer_list<const char*> signatures) {
    Pelmar::SelectionSet set;
    set.SetInForce(true);
    for (const char* s : signatures) set.Insert(sdif::SdifSignatureFromString(s));
    return set;
}

// Modes 99, 999 and 9999 stand for averaged spectra, cepstra and all-pole models; other modes
// number the matrix itself, so 3 gives 1GB3.
std::string data_matrix_of(int32_t gabmode) {
    if (gabmode == 99) return "1AVS";
    if (gabmode == 999) return "1CEC";
    if (gabmode == 9999) return "1ARA";
    return "1GB" + std::to_string(gabmode);
}

}  // namespace

// The name is tested without its stream selection, and an SDIF exception from the format test
// counts as a plain no.
bool is_sdif_paramfile(const char* paramFile) {
    if (!paramFile || !*paramFile) return false;
    std::string file;
    sdif_param_path(paramFile, &file);
    sdif_library_setup();
    try {
        return sdif::SdifTestFileFormat(file.c_str());
    } catch (const Pelmar::SDIFException&) {
        return false;
    }
}

// The order of steps matters: the info frame is read under a narrow selection, its signature
// decides gabmode and the sample rate, a few more frames are read to pick the stream, and then the
// file is rewound or reopened, so that readSdifFrame starts from the beginning again.
void Gabarit_Filtre::readSdifHeader() {
    const char* name = paramFile ? paramFile : "";
    auto unsupported = [name]() {
        std::string text;
        format_string(text, lang_getmessage("filtre-gabarit:unsupportedsdiffile"), name);
        throw krv::ParameterFileError(kConstructor, text, -1);
    };
    std::string filePart;
    const std::string path = sdif_param_path(paramFile, &filePart);
    paramStream = nullptr;
    sdifParams = true;
    sdifEntity = std::make_unique<Pelmar::SDIFEntity>();
    sdifBuffer = std::make_unique<Pelmar::SDIFFrame>();
    sdifFile = sdifEntity.get();
    sdifFrame = sdifBuffer.get();
    Pelmar::SDIFEntity& entity = *sdifEntity;
    Pelmar::SDIFFrame& frame = *sdifBuffer;

    if (!entity.OpenRead(path)) unsupported();
    Pelmar::SelectionSet collected;
    entity.CollectStreamSelection(collected);
    const Pelmar::SelectionSet infoFrames = signature_set({"IAVS", "IGEN", "IGBG"});
    entity.IntersectFrameSelection(infoFrames);
    entity.IntersectMatrixSelection(infoFrames);
    if (!entity.IsOpen() || entity.ReadNextFrame(frame) == 0 || frame.GetNbMatrix() == 0)
        fatal_error(lang_getmessage("filtre-gabarit:unsupportedsdiffile"), name);
    // The info selection would hide the template frames, so it is dropped before the kind-specific
    // one is set.
    entity.ResetMatrixSelection();
    entity.ResetFrameSelection();

    const Pelmar::SDIFMatrix& info = frame.GetMatrix(0u);
    const std::string kind = info.GetStringSignature();
    // IGBG holds the mode in column 0 and the rate in column 1; the other kinds need just the
    // rate.
    if (info.RowCount() < 1 || info.ColumnCount() < (kind == "IGBG" ? 2 : 1)) unsupported();

    // Channel c takes stream c when it exists, else the last stream found that holds the
    // required matrices.
    auto chooseStream = [&](auto qualifies) {
        // For channel 1 at most two reads are made. Frames of streams 0 and 1 give s = 0, then s =
        // 1, which ends the loop. If stream 0 comes twice, the repeated id breaks off the search
        // and channel 1 shares stream 0. The result is -1 when no frame qualifies.
        int s = -1;
        for (int tries = 0; s != mChannel && tries < mChannel + 1; ++tries) {
            // Past the end the layer throws: a read that cannot be made only counts as a try.
            if (!entity.IsOpen() || entity.ReadNextFrame(frame) == 0) continue;
            const int id = frame.GetStreamID();
            if (id <= s && id != mChannel) break;
            if (qualifies(frame)) s = id;
        }
        return s;
    };

    std::string selection;  // replaces the selection, for IAVS and IGBG
    int chosen = -1;
    if (kind == "IAVS") {
        paramSampleRate = info.Get<double>(0, 0);
        gabmode = 99;
        entity.IntersectFrameSelection(signature_set({"1AVS"}));
        entity.IntersectMatrixSelection(signature_set({"1AVS", "IGBF"}));
        chosen = chooseStream([](const Pelmar::SDIFFrame& f) { return f.MatrixExists(std::string("1AVS")); });
        format_string(selection, "#%d:1AVS/IGBF,1AVS", chosen);
    } else if (kind == "IGBG") {
        gabmode = info.Get<int>(0, 0);
        paramSampleRate = info.Get<double>(0, 1);
        // With a mode outside 0 to 7 no frame can qualify, so chosen stays -1 and the selection
        // ends up empty.
        const bool known = gabmode >= 0 && gabmode <= 7;
        const std::string data = "1GB" + std::to_string(known ? gabmode : 0);
        if (known) {
            entity.IntersectFrameSelection(signature_set({data.c_str()}));
            entity.IntersectMatrixSelection(signature_set({data.c_str(), "IGBF"}));
        } else {
            entity.IntersectMatrixSelection(signature_set({"IGBF"}));
        }
        chosen = chooseStream([&](const Pelmar::SDIFFrame& f) {
            return known && f.MatrixExists(std::string("IGBF")) && f.MatrixExists(data);
        });
        // Stream 1 with mode 2 gives #1:1GB2/IGBF,1GB2, which keeps both matrices that
        // readSdifFrame asks for.
        format_string(selection, "#%d:1GB%d/IGBF,1GB%d", chosen, static_cast<int>(gabmode),
                      static_cast<int>(gabmode));
    } else if (kind == "IGEN") {
        paramSampleRate = info.Get<double>(0, 0);
        // Marks that no envelope was found yet. The test below sets the mode as a side effect,
        // preferring the cepstrum when a frame holds both matrices, so the last qualifying frame
        // decides.
        gabmode = -1;
        entity.IntersectFrameSelection(signature_set({"1CEC", "1ARA"}));
        entity.IntersectMatrixSelection(signature_set({"1CEC", "1ARA", "1GAI"}));
        chosen = chooseStream([&](const Pelmar::SDIFFrame& f) {
            if (f.MatrixExists(std::string("1CEC"))) gabmode = 999;
            else if (f.MatrixExists(std::string("1ARA"))) gabmode = 9999;
            else return false;
            return true;
        });
        if (gabmode != 999 && gabmode != 9999) unsupported();
    } else {
        unsupported();
    }
    // Every bin position is a multiple of the rate.
    if (!(paramSampleRate > 0.0) || !std::isfinite(paramSampleRate)) unsupported();

    // The coefficient kinds narrow the selection by intersection.
    auto narrowEnvelope = [&](Pelmar::SDIFEntity& e) {
        Pelmar::SelectionSet streams = collected;
        if (chosen >= 0) streams.Insert(static_cast<uint32_t>(chosen));
        if (gabmode == 999) {
            e.IntersectFrameSelection(signature_set({"1CEC"}));
            e.IntersectMatrixSelection(signature_set({"1CEC"}));
        } else {
            e.IntersectFrameSelection(signature_set({"1ARA"}));
            // The gain matrix must stay selected, or readSdifFrame would fall back to a gain of 1.
            e.IntersectMatrixSelection(signature_set({"1ARA", "1GAI"}));
        }
        e.IntersectStreamSelection(streams);
    };

    // No stream qualifies: the selection selects nothing (a stream -1 cannot be written).
    auto selectNothing = [](Pelmar::SDIFEntity& e) {
        Pelmar::SelectionSet none;
        none.SetInForce(true);
        e.IntersectStreamSelection(none);
    };
    // Forward reading can change the selection on the open file, but it has to rewind, because
    // choosing a stream has already consumed template frames.
    if (!seekBack) {
        if (kind == "IGEN") narrowEnvelope(entity);
        else if (chosen < 0) selectNothing(entity);
        else entity.ChangeSelection(selection);
        entity.Rewind();
        if (kind == "IGEN") frame.Clear();
        return;
    }
    // Going back needs the frame directory, which must be on before the first frame is read
    // and forbids selection changes afterwards: the file is opened again with its final
    // selection.
    entity.Close();
    frame.Clear();
    // An envelope file keeps its given path, since narrowEnvelope works by intersection. The other
    // kinds drop the given selection and, if a stream was chosen, put the composed one behind the
    // file name.
    const std::string reopened = kind == "IGEN" ? path : chosen < 0 ? filePart : filePart + "::" + selection;
    if (!entity.OpenRead(reopened)) unsupported();
    entity.EnableFrameDir();
    if (kind == "IGEN") narrowEnvelope(entity);
    else if (chosen < 0) selectNothing(entity);
}

// Loads the next template frame into gabValues and sets n to its row count. False means that no
// frame could be read; a frame that is there but lacks its matrices or values is fatal.
bool Gabarit_Filtre::readSdifFrame(int32_t& n) {
    Pelmar::SDIFFrame& frame = *sdifBuffer;
    if (!sdifEntity->IsOpen() || sdifEntity->ReadNextFrame(frame) == 0) return false;
    nextTime = frame.GetTime();
    if (prevTime > nextTime) fatal_error(lang_getmessage("general:badtimeorder2"), paramFile, prevTime, nextTime);
    const bool coefficients = gabmode == 999 || gabmode == 9999;
    if (!coefficients && !frame.MatrixExists(std::string("IGBF")))
        fatal_error(lang_getmessage("filtre-subtract:noigbfmatrixinframe"), paramFile);
    const std::string data = data_matrix_of(gabmode);
    if (!frame.MatrixExists(data)) fatal_error(lang_getmessage("filtre-subtract:no1avsmatrixinframe"), paramFile);
    const Pelmar::SDIFMatrix& m = frame.GetMatrix(data);
    n = m.RowCount();
    const int columns = gabmode == 3 ? 2 : 1;
    // A frame without values, or without the columns its kind needs, cannot be mapped.
    if (n <= 0 || m.ColumnCount() < columns) fatal_error(lang_getmessage("filtre-gabarit:incompleteframe"), paramFile);
    // Values are stored row by row: in mode 3, column 1 of row 4 lands at index 4 * 2 + 1 = 9.
    gabValues.resize(static_cast<size_t>(n) * columns);
    for (int i = 0; i < n; ++i)
        for (int j = 0; j < columns; ++j) gabValues[static_cast<size_t>(i) * columns + j] = m.Get<float>(i, j);
    // Reset for each frame, so that a frame without 1GAI does not inherit the previous gain.
    coefficientGain = 1.0f;
    if (gabmode == 9999 && frame.MatrixExists(std::string("1GAI"))) {
        const Pelmar::SDIFMatrix& gain = frame.GetMatrix(std::string("1GAI"));
        if (gain.RowCount() > 0 && gain.ColumnCount() > 0) coefficientGain = gain.Get<float>(0, 0);
    }
    return true;
}

// Turns the coefficients in gabValues into one amplitude per bin of nextGab, and a phase if
// envelopePhase is set. Both kinds share one zero-padded FFT: for a cepstrum the result is the log
// spectrum, for an all-pole model it is the denominator that divides the gain.
void Gabarit_Filtre::takeCoefficients(int32_t n) {
    Gabarit& next = *nextGab;
    const int nbins = next.bins();
    const int size = 2 * nbins - 2;  // FFT size
    ampOnly = envelopePhase ? 0 : 1;
    // At least two values, because a single bin makes the FFT size 0 while re(0) still reads
    // packed[0].
    std::vector<float> values(static_cast<size_t>(std::max(size, 2)), 0.0f);
    const int count = std::min<int>(n, size);
    std::copy(gabValues.begin(), gabValues.begin() + count, values.begin());
    // A real cepstrum folded onto its causal half: the log spectrum with its minimum phase.
    if (gabmode == 999)
        for (int i = 1; i < count; ++i) values[i] *= 2.0f;
    std::vector<float> packed(values.size());
    spekra::realfft(values.data(), packed.data(), size, 1, nullptr);
    markInterpolated();
    // The packed transform keeps the two purely real bins in front: packed[0] is bin 0 and
    // packed[1] the last bin. An inner bin such as 3 is found at packed[6] and packed[7].
    auto re = [&](int k) { return k == 0 ? packed[0] : k == nbins - 1 ? packed[1] : packed[2 * k]; };
    auto im = [&](int k) { return k == 0 || k == nbins - 1 ? 0.0f : packed[2 * k + 1]; };
    const float floor = static_cast<float>(std::exp(kGabaritLogFloor));
    if (gabmode == 999) {
        if (ampOnly == 0) {
            for (int k = 0; k < nbins; ++k) next.phase[k] = im(k);
            norvix::unwrap(next.phase);
            phaseStep();
        }
        for (int k = 0; k < nbins; ++k) next.amp[k] = std::max(std::exp(re(k)), floor);
    } else {
        if (ampOnly == 0) {
            // The filter is the reciprocal of this spectrum, so its phase has the opposite sign.
            for (int k = 0; k < nbins; ++k) next.phase[k] = -norvix::arg<float>(re(k), im(k));
            norvix::unwrap(next.phase);
            phaseStep();
        }
        // The floor under the magnitude prevents a division by zero where the denominator
        // vanishes.
        for (int k = 0; k < nbins; ++k)
            next.amp[k] = coefficientGain / std::max(std::hypot(re(k), im(k)), floor);
    }
}
