/*
 * Fills a file's type tables from text, either a named types file or the declaration string kept
 * here. SdifFileLoadTypes picks the source: an opened file is scanned as a header and then chunk
 * by chunk, while an empty name or a failed opening leads to the built-in string, which goes
 * straight to the type parser with no header or chunk keyword. The scanning functions share the
 * file's TypesTextStream, so it must be open before they run, and the header must be read before
 * the chunks. Their results count characters, and 0 is also the answer when there is no stream.
 */
#include "PELMAR_SDIF/pelmar/SdifFScan.h"

#include <cstring>
#include <memory>

#include "PELMAR_SDIF/pelmar/SdifErrMess.h"
#include "PELMAR_SDIF/pelmar/SdifFGet.h"
#include "PELMAR_SDIF/pelmar/SdifFileStruct.h"
#include "PELMAR_SDIF/pelmar/SdifGlobals.h"
#include "PELMAR_SDIF/pelmar/SdifHard_OS.h"
#include "PELMAR_SDIF/pelmar/SdifNameValue.h"
#include "PELMAR_SDIF/pelmar/SdifRWLowLevel.h"
#include "PELMAR_SDIF/pelmar/SdifStreamID.h"
#include "PELMAR_SDIF/pelmar/SdifString.h"

namespace sdif {

namespace {

// In SdifScanTextChunks, eSDFC and eENDF end the chunk list quietly, while eENDC ends it with a
// syntax report.
constexpr SdifSignature eSDFC = SdifSignatureConst('S', 'D', 'F', 'C');
constexpr SdifSignature eENDC = SdifSignatureConst('E', 'N', 'D', 'C');
constexpr SdifSignature eENDF = SdifSignatureConst('E', 'N', 'D', 'F');

// A 1MTD line gives a matrix type and its columns; a 1FTD line gives a frame type and its
// components, each a matrix signature followed by a name. The frame line for 1WIN thus declares an
// IWIN matrix called WindowInfo and a 1WIN matrix called Window. The matrix signatures used in
// frame lines are all declared above them, so a new frame type needs its matrix types added to the
// first part. Adjacent literals join without a separator, which is why the first half of 1MRK has
// no newline.
constexpr const char* kBuiltInTypes =
    "1MTD 1NVT { NVTText }\n"
    "1MTD 1TYP { TYPText }\n"
    "1MTD 1IDS { IDSText }\n"
    "1MTD 1GAI { Gain }\n"
    "1MTD IWIN { WindowIdentifier, WindowSize }\n"
    "1MTD 1WIN { Samples }\n"
    "1MTD 1CHA { Channel1, Channel2 }\n"
    "1MTD 1FQ0 { Frequency, Confidence, Score, RealAmplitude }\n"
    "1MTD 1PIC { Frequency, Amplitude, Phase, Confidence }\n"
    "1MTD 1TRC { Index, Frequency, Amplitude, Phase }\n"
    "1MTD 1HRM { Index, Frequency, Amplitude, Phase }\n"
    "1MTD 1HRE { MeanDeltaFrequency, Harmonicity, WeightedHarmonicity }\n"
    "1MTD IENV { HighestBinFrequency, ScaleType, BreakFrequency }\n"
    "1MTD 1ENV { Env }\n"
    "1MTD ITFC { SamplingRate, Order }\n"
    "1MTD 1CEC { CepstralCoefficients }\n"
    "1MTD 1ARA { AutoRegressiveCoefficients }\n"
    "1MTD 1ARK { ReflectionCoefficients }\n"
    "1MTD 1ARR { AutoCorrelationCoefficients }\n"
    "1MTD 1FOF { Frequency, Amplitude, BandWidth, Tex, DebAtt, Atten, Phase }\n"
    "1MTD 2RES { Frequency, Amplitude, DecayRate, Phase }\n"
    "1MTD 1RES { Frequency, Amplitude, BandWidth, Saliance, Correction }\n"
    "1MTD 1DIS { Distribution, Amplitude }\n"
    "1MTD ISTF { DFTPeriod, WindowDuration, FFTSize }\n"
    "1MTD 1STF { Real, Imaginary }\n"
    "1MTD INRG { Scale, NormalisationFactor }\n"
    "1MTD 1NRG { Energy }\n"
    "1MTD 1BND { LowerFrequencyLimit, UpperFrequencyLimit }\n"
    "1MTD ITDS { SamplingRate }\n"
    "1MTD 1TDS { Sample }\n"
    "1MTD 1PEM { Identifier, Parameter1, Parameter2, Parameter3 }\n"
    "1MTD ITMR { Index, Frequency, Amplitude, Phase }\n"
    "1MTD ITMI { Index }\n"
    "1MTD 1BEG { Id }\n"
    "1MTD 1END { Id }\n"
    "1MTD 1SEG { Confidence }\n"
    "1MTD 1LAB { Chars }\n"
    "1MTD 1VUN { VoicingCoefficient }\n"
    "1MTD 1VUF { CuttingFrequency }\n"
    "1MTD 1MID { Status, Data1, Data2 }\n"
    "1MTD 1SYX { Data }\n"
    "1MTD EMPM { Value, Index }\n"
    "1MTD EMJR { Record }\n"
    "1FTD 1NVT { 1NVT NameValueTable;  }\n"
    "1FTD 1TYP { 1TYP TypeDefinitions;  }\n"
    "1FTD 1IDS { 1IDS StreamInfo;  }\n"
    "1FTD 1GAI { 1GAI Gain;  }\n"
    "1FTD 1WIN { IWIN WindowInfo; 1WIN Window;  }\n"
    "1FTD 1FQ0 { 1FQ0 FundamentalFrequencyEstimate;  }\n"
    "1FTD 1PIC { 1PIC PickedPeaks;  }\n"
    "1FTD 1TRC { 1TRC SinusoidalTracks;  }\n"
    "1FTD 1HRM { 1HRM HarmonicPartials;  }\n"
    "1FTD 1HRE { 1HRE HarmonicityEstimate;  }\n"
    "1FTD 1ENV { IENV SpectralEnvelopeInfo; 1ENV SpectralEnvelope; 1GAI Gain;  }\n"
    "1FTD 1CEC { 1CEC CepstralCoefs;  }\n"
    "1FTD 1ARA { 1GAI Gain; 1ARA ARACoefs;  }\n"
    "1FTD 1ARK { 1GAI Gain; 1ARK ARKCoefs;  }\n"
    "1FTD 1ARR { 1ARR ARRCoefs;  }\n"
    "1FTD 1NOI { 1DIS NoiseDistribution;  }\n"
    "1FTD 1FOB { 1FQ0 FundamentalFrequencyEstimate; 1FOF Formants; 1CHA Channels;  }\n"
    "1FTD 1REB { 1RES Filters; 1CHA Channels;  }\n"
    "1FTD ISTF { ISTF FourierTransformInfo;  }\n"
    "1FTD 1STF { ISTF FourierTransformInfo; 1STF FourierTransform; 1WIN Window;  }\n"
    "1FTD 1NRG { INRG ScaleAndFactor; 1NRG Energy; IWIN WindowInfo; 1WIN Window;  }\n"
    "1FTD 1BND { 1BND Bands;  }\n"
    "1FTD 1SEG { 1SEG Segmentation;  }\n"
    "1FTD 1MRK { 1BEG SegmentStart; 1END SegmentEnd; 1SEG Segmentation; 1LAB Label; 1PEM PeriodMarker; "
    "ITMR TransientMarkerRepresentation; ITMI TransientMarkerIdentifier;  }\n"
    "1FTD 1VUV { 1VUN VoicedUnvoicedNorm; 1VUF VoicedUnvoicedFreq;  }\n"
    "1FTD 1MID { 1MID MIDIEvent; 1SYX MIDISystemExclusive;  }\n"
    "1FTD EFPM { EMPM Tableau; EMJR EndRecording;  }\n";

// Frees the string on each way out of the load, a throwing report included.
struct StringDeleter {
    void operator()(SdifString* s) const { SdifStringDelete(s); }
};

}  // namespace

// The pointer is to static text: it stays valid for the whole run and must not be freed.
const char* SdifBuiltInTypesText() { return kBuiltInTypes; }

// Copies the static text into a SdifString, the form SdifParseTypeText takes, and drops the copy
// after parsing. When the string cannot be made, the type tables stay as they were and nothing is
// reported here.
void SdifFileLoadBuiltInTypes(SdifFile* file) {
    std::unique_ptr<SdifString, StringDeleter> text(SdifStringNew());
    if (!text) return;
    if (!SdifStringAppendText(text.get(), kBuiltInTypes)) {
        std::fputs("CANNOT APPEND THE TYPE DEFINITION STRING !!!! \n", stderr);
    }
    SdifParseTypeText(file, text.get());
}

// Only "stdin", "stdout" and "stderr" are special here; "-" is passed on as an ordinary file name,
// unlike in SdifFileOpen. The name must not be the file's own TypesTextName, because that text is
// released before the new copy is made.
SdifFile* SdifFileOpenTypesText(SdifFile* file, const char* name) {
    if (file->TypesTextName != nullptr) SdifTextRelease(file->TypesTextName);
    file->TypesTextName = nullptr;
    file->TypesTextName = SdifTextDuplicate(name, static_cast<std::uint32_t>(std::strlen(name)));
    if (std::strcmp(name, "stdin") == 0) {
        file->TypesTextStream = stdin;
    } else if (std::strcmp(name, "stdout") == 0 || std::strcmp(name, "stderr") == 0) {
        SDIF_REPORT(file, SDIF_ERR_BAD_STD_FILE, name);
        return nullptr;
    } else {
        file->TypesTextStream = SdifStreamOpen(name, eStreamRead);
        if (file->TypesTextStream == nullptr) {
            SDIF_REPORT(nullptr, SDIF_ERR_FILE_NOT_FOUND, name);
            return nullptr;
        }
    }
    return file;
}

void SdifFileLoadTypes(SdifFile* file, const char* name) {
    if (name == nullptr || *name == '\0') {
        SdifFileLoadBuiltInTypes(file);
        return;
    }
    // Once a file opens it is the only source: a wrong first keyword is reported, the chunks are
    // still scanned if that report returns, and the built-in types are not added to fill gaps.
    if (SdifFileOpenTypesText(file, name) != nullptr && file->TypesTextStream != nullptr) {
        // Closed however the scan ends: the types are read once, at start-up.
        struct Closer {
            SdifFile* file;
            ~Closer() {
                std::FILE* stream = file->TypesTextStream;
                // The field is cleared before the close, so the file never keeps a pointer to a
                // closed stream. Standard input stays open for the rest of the process.
                file->TypesTextStream = nullptr;
                if (!SdifIsStdStream(stream)) SdifStreamClose(stream);
            }
        } closer{file};
        SdifScanTextHeader(file);
        SdifScanTextChunks(file);
        return;
    }
    // Reached when the opening gave no stream, which covers the names "stdout" and "stderr" as
    // well as a missing file.
    if (SdifErrorStream != nullptr) {
        std::fprintf(SdifErrorStream, "*Sdif* %s\n",
                     "Load Coded Predefinied Types, it can be incomplete (file not found)\n");
    }
    SdifFileLoadBuiltInTypes(file);
}

std::size_t SdifScanTextHeader(SdifFile* file) {
    if (file->TypesTextStream == nullptr) return 0;
    SdifTextInput in{file->TypesTextStream};
    SdifSignature keyword = 0;
    in.ScanSignature(&keyword);
    if (keyword != eSDIF) {
        char text[128];
        std::snprintf(text, sizeof text, "'%s' not correctly read\t: '%s'.", "SDIF", SdifSignatureAsText(keyword));
        SDIF_REPORT(file, SDIF_ERR_BAD_HEADER, text);
    }
    return in.Count;
}

std::size_t SdifScanTextChunks(SdifFile* file) {
    if (file->TypesTextStream == nullptr) return 0;
    std::size_t count = 0;
    for (;;) {
        // A fresh input each round restarts Count at zero, so adding it once per keyword counts
        // nothing twice; the chunk readers return their own counts.
        SdifTextInput in{file->TypesTextStream};
        SdifSignature keyword = 0;
        const int c = in.ScanSignature(&keyword);
        count += in.Count;
        // The loop stops here only when nothing was read, so a keyword that touches the end of the
        // file is still acted on. A last "SDFC" without a newline ends the scan through its own
        // branch.
        if (c == SdifTextEndOfFile && keyword == 0) break;
        if (keyword == e1NVT) {
            // The scan below receives only the file, so the table for this chunk's pairs has to be
            // in the list before it starts.
            SdifNameValuesLAppendTable(file->NameValues, SdifNameValueReadID);
            count += SdifScanNameValueChunk(file);
        } else if (keyword == e1TYP) {
            count += SdifReadTypeChunk(file, 't');
        } else if (keyword == e1IDS) {
            count += SdifReadStreamIDChunk(file, 't');
        } else if (keyword == eSDFC || keyword == eENDF) {
            break;
        } else if (keyword == eENDC) {
            SDIF_REPORT(file, SDIF_ERR_SYNTAX, "Attempt to read 'SDFC' failed");
            break;
        } else {
            // The loop goes on with the next word, so one misspelt chunk name can be followed by
            // reports for words of its body.
            char text[128];
            std::snprintf(text, sizeof text, "It is not a chunk name : '%s'", SdifSignatureAsText(keyword));
            SDIF_REPORT(file, SDIF_ERR_SYNTAX, text);
        }
    }
    return count;
}

}  // namespace sdif
