// The SDIF form of a stored analysis: an IGBG header frame (template mode, rate, channel count,
// FFT size) with its stream-to-channel map XS2C, then per channel and analysis frame a frame
// "1GB<mode>" holding the window and frame sizes (IGBF) and the two-column spectrum. Channel 0
// walks the frame directory and fills one slot per file channel each step.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <utility>
#include <vector>

#include "PELMAR_SDIF/pelmar/SdifRWLowLevel.h"
#include "PELMAR_SDIF/pelmar/SdifFile.h"
#include "runtime/settings/globals.h"
#include "runtime/sdif_setup.h"
#include "runtime/langmessages.h"
#include "modules/idata/ica-data.h"
#include "modules/idata/ica-data_file.h"
#include "modules/idata/ica-data_state.h"

using namespace ica_data_detail;

namespace {

sdif::SdifSignature signature(const char* text) { return sdif::SdifSignatureFromString(text); }

std::string data_signature(int mode) { return "1GB" + std::to_string(mode); }

// A value read from the file that must be a whole number within [low, high].
bool whole_within(double value, double low, double high) {
    return std::isfinite(value) && value >= low && value <= high && value == std::floor(value);
}

}  // namespace

namespace ica_data_detail {

std::unique_ptr<Pelmar::SDIFEntity> open_as_sdif(const std::string& name) {
    sdif_library_setup();
    // The selection follows the last "::" (a name that holds "::" itself ends with one); the
    // test of the format cuts it off the same way.
    const std::string file = name.substr(0, name.rfind("::"));
    try {
        // Standard input cannot be probed: it is read as SDIF or refused as a binary file.
        if (file != "stdin" && !sdif::SdifTestFileFormat(name.c_str())) return nullptr;
        auto entity = std::make_unique<Pelmar::SDIFEntity>();
        // A file of the header alone is open at its end: an SDIF file without stored analysis.
        if (!entity->OpenRead(name)) return nullptr;
        return entity;
    } catch (const std::bad_alloc& failure) {
        fatal_error(lang_getmessage("general:bad_alloc"), "new_canal_data ::  new Pelmar::SDIFEntity() ",
                    failure.what());
    } catch (const Pelmar::SDIFException&) {
        return nullptr;
    }
}

}  // namespace ica_data_detail

void Module_Canal_Data::openSdif(InputParams& record) {
    Globals& g = *mGlobals;
    Pelmar::SDIFEntity& file = *mSdif;
    const char* name = mDataFileName.c_str();

    Pelmar::SelectionSet frames;
    for (const char* sig : {"IGBG", "1GB7", "1GB5", "1GB4", "1GB3", "XIG7", "XICP"}) frames.Insert(signature(sig));
    file.IntersectFrameSelection(frames);
    Pelmar::SelectionSet streams;
    file.CollectStreamSelection(streams);
    const bool channelSelected = record.mChannelGiven;
    if (channelSelected) {
        const uint32_t n = static_cast<uint32_t>(record.mChannel) + 1;
        if (!streams.InForce() || streams.Empty()) {
            streams.Insert(n - 1);
        } else if (streams.Size() < n) {
            fatal_error("\n*** ERROR: %s\n", lang_getmessage("ica-data:notenoughstreams"));
        } else {
            const uint32_t kept = *std::next(streams.begin(), static_cast<long>(n - 1));
            streams.Clear();
            streams.Insert(kept);
        }
    }
    const bool selection = streams.InForce() && !streams.Empty();

    file.EnableFrameDir();
    mReadPos = std::make_unique<Pelmar::SDIFEntity::FRIterator>(file.CurrentPos());
    const Pelmar::SDIFEntity::FRIterator end = file.end();
    Pelmar::SDIFEntity::FRIterator& at = *mReadPos;
    for (;;) {
        ++at;
        if (at == end) fatal_key("ica-data:unsupportedsdiffile", name);
        const Pelmar::SDIFLocation& location = at.GetLocation();
        if (location.GetSignature() == signature("IGBG") && location.MatrixExists(std::string("IGBG"))) break;
    }
    const Pelmar::SDIFFrame& header = *at;
    const Pelmar::SDIFMatrix& info = header.GetMatrix(std::string("IGBG"));
    if (info.RowCount() < 1 || info.ColumnCount() < 4) bad_header(mDataFileName);
    const double mode = info.Get<double>(0, 0);
    const double rate = info.Get<double>(0, 1);
    const double channels = info.Get<double>(0, 2);
    const double fftSize = info.Get<double>(0, 3);
    if (!whole_within(channels, 1, kMaxChannels) || !(rate > 0) || !std::isfinite(rate) ||
        !whole_within(fftSize, 2, kMaxFftSize) || static_cast<int>(fftSize) % 2 != 0 || !whole_within(mode, -1e6, 1e6))
        bad_header(mDataFileName);
    mDataMode = static_cast<int>(mode);
    mSampleRate = rate;
    mFftSize = static_cast<int>(fftSize);
    int C = static_cast<int>(channels);
    // The selection names the header stream too (and, for full frames, its settings stream).
    if (selection) C = std::min(C, static_cast<int>(streams.Size()) - (mDataMode == 7 ? 2 : 1));

    // One slot per channel read at least; a selection of header streams only reads nothing.
    if (C < 1 && !channelSelected) fatal_key("ica-data:noframes", name);
    mSlots.resize(static_cast<size_t>(std::max(C, 1)));
    mFramesPerStep = channelSelected && !record.mChannelK ? 1 : static_cast<int>(mSlots.size());
    if (g.mNumChannels < mFramesPerStep) g.mNumChannels = mFramesPerStep;
    if (g.mNumChannels > static_cast<int>(mSlots.size()))
        fatal_key("ica-data:chanexceed", name, g.mNumChannels, static_cast<int>(mSlots.size()));
    mCurrent = &mSlots[0];

    std::string soundFile = "unknown";
    for (int i = 0; i < file.GetNbNVT(); ++i)
        if (file.GetNVT(static_cast<unsigned>(i)).GetValue("Soundfile", soundFile)) break;
    if (mTrack == 0) g.mInputPath = soundFile;

    if (!channelSelected && header.MatrixExists(std::string("XS2C"))) {
        const Pelmar::SDIFMatrix& map = header.GetMatrix(std::string("XS2C"));
        if (map.RowCount() == C && map.ColumnCount() >= 2) {
            std::vector<std::pair<int, int>> rows;  // channel, stream
            for (int i = 0; i < C; ++i) rows.emplace_back(map.Get<int>(i, 1), map.Get<int>(i, 0));
            std::stable_sort(rows.begin(), rows.end());
            for (int i = 0; i < C; ++i) mStreamMap[rows[static_cast<size_t>(i)].second] = C == 1 ? 0 : i;
        }
    }
    mMapGiven = !mStreamMap.empty();
    if (mDataMode == 7) {
        // Full frames bring the run's settings in the frame after the header.
        Pelmar::SDIFEntity::FRIterator settings = at;
        for (;;) {
            ++settings;
            if (settings == end) fatal_key("ica-data:unsupportedsdiffile", name);
            const Pelmar::SDIFLocation& location = settings.GetLocation();
            if (location.GetSignature() == signature("XIG7") && location.MatrixExists(std::string("XIG7"))) break;
        }
        mStoredBegin = restore_global_settings(*settings, g, C, mDataFileName);
    }

    if (streams.InForce()) file.IntersectStreamSelection(streams);
    mDataBegin = std::make_unique<Pelmar::SDIFEntity::FRIterator>(at);
}

// Channel 0: the next frame of every channel into its slot. At the end of the directory every
// slot is marked empty, so that the other channels end too; at construction that is no data.
bool Module_Canal_Data::fillSlots(bool construction) {
    const char* name = mDataFileName.c_str();
    const std::string dataName = data_signature(mDataMode);
    const sdif::SdifSignature dataSig = signature(dataName.c_str());
    const bool mapInTurn = construction && !mMapGiven;
    std::vector<char> filled(mSlots.size(), 0);
    int count = 0;
    Pelmar::SDIFEntity::FRIterator& at = *mReadPos;
    const Pelmar::SDIFEntity::FRIterator end = mSdif->end();
    // Full frames: a channel whose frame is missing in this step finds its slot empty and ends.
    const bool fullFrames = mDataMode == 7 && !construction;
    if (fullFrames)
        for (Pelmar::SDIFFrame& slot : mSlots)
            if (slot.GetNbMatrix() > 0) slot.GetMatrix(0u).SetSignature(0);
    while (count < mFramesPerStep) {
        ++at;
        if (at == end) {
            if (construction) fatal_key("ica-data:noframes", name);
            for (Pelmar::SDIFFrame& slot : mSlots)
                if (slot.GetNbMatrix() > 0) slot.GetMatrix(0u).SetSignature(0);
            return false;
        }
        const Pelmar::SDIFLocation& location = at.GetLocation();
        if (location.GetSignature() != dataSig || !location.MatrixExists(std::string("IGBF"))) continue;
        const int stream = location.GetStreamID();
        int slot = -1;
        const auto mapped = mStreamMap.find(stream);
        if (mapped != mStreamMap.end()) {
            slot = mapped->second;
        } else if (mapInTurn && mStreamMap.size() < mSlots.size()) {
            slot = static_cast<int>(mStreamMap.size());
            mStreamMap[stream] = slot;
        }
        if (slot < 0 || slot >= static_cast<int>(mSlots.size())) continue;
        if (fullFrames && filled[static_cast<size_t>(slot)]) {
            // A second frame of one channel belongs to the next step: fewer channels are read
            // from now on, and the frame is examined again then.
            mFramesPerStep = count;
            --at;
            break;
        }
        mSlots[static_cast<size_t>(slot)] = *at;
        if (!filled[static_cast<size_t>(slot)]) {
            filled[static_cast<size_t>(slot)] = 1;
            ++count;
        }
    }
    if (mFramesPerStep > 1 && !fullFrames) {
        double time = 0;
        bool any = false;
        for (size_t i = 0; i < mSlots.size(); ++i) {
            if (!filled[i]) continue;
            if (any && mSlots[i].GetTime() != time) fatal_key("ica-data:nosync", name);
            time = mSlots[i].GetTime();
            any = true;
        }
    }
    return true;
}

// This channel's slot: its time, window and frame sizes, and its spectrum rows.
void Module_Canal_Data::takeSlotFrame(BinaryFrameHeader& stored) {
    const Pelmar::SDIFFrame& frame = *mCurrent;
    const Pelmar::SDIFMatrix& info = frame.GetMatrix(std::string("IGBF"));
    const Pelmar::SDIFMatrix& data = frame.GetMatrix(data_signature(mDataMode));
    if (info.RowCount() < 1 || info.ColumnCount() < 2 || data.ColumnCount() < 2) bad_header(mDataFileName);
    const double window = info.Get<double>(0, 0);
    const double frameSize = info.Get<double>(0, 1);
    const int bins = data.RowCount();
    if (!std::isfinite(frame.GetTime()) || bins < 2 || bins > kMaxBins || !whole_within(window, 1, 1 << 30) ||
        !whole_within(frameSize, -(1 << 30), 1 << 30))
        bad_header(mDataFileName);
    stored.time = frame.GetTime();
    stored.bins = bins;
    stored.window = static_cast<int>(window);
    stored.frameSize = static_cast<int>(frameSize);

    const size_t n = static_cast<size_t>(bins);
    if (data.GetDataType() == sdif::eFloat8) {
        std::vector<double> first(n), second(n);
        data.GetCol(first.data(), 0);
        data.GetCol(second.data(), 1);
        mDoubleData.resize(2 * n);
        for (size_t k = 0; k < n; ++k) {
            mDoubleData[2 * k] = first[k];
            mDoubleData[2 * k + 1] = second[k];
        }
    } else {
        std::vector<float> first(n), second(n);
        data.GetCol(first.data(), 0);
        data.GetCol(second.data(), 1);
        mDoubleData.clear();
        mFloatData.resize(2 * n);
        for (size_t k = 0; k < n; ++k) {
            mFloatData[2 * k] = first[k];
            mFloatData[2 * k + 1] = second[k];
        }
    }
}

// The end of the analysis: the time of the last data frame, found backwards from the end of the
// directory (the end of the sound, as for a binary file). A file on standard input cannot be
// walked back: its end stays unknown.
void Module_Canal_Data::findSdifEnd() {
    Pelmar::SDIFEntity& file = *mSdif;
    if (!file.IsSeekable()) return;
    const sdif::SdifSignature dataSig = signature(data_signature(mDataMode).c_str());
    const Pelmar::SDIFEntity::FRIterator end = file.end();
    Pelmar::SDIFEntity::FRIterator at = file.end();
    for (;;) {
        --at;
        if (at == end) fatal_key("ica-data:fileerror", mDataFileName.c_str());
        const Pelmar::SDIFLocation& location = at.GetLocation();
        if (location.GetSignature() == dataSig && location.MatrixExists(std::string("IGBF"))) break;
    }
    const Pelmar::SDIFFrame& last = *at;
    const Pelmar::SDIFMatrix& info = last.GetMatrix(std::string("IGBF"));
    if (info.RowCount() < 1 || info.ColumnCount() < 2 || !std::isfinite(last.GetTime())) bad_header(mDataFileName);
    const double endTime = last.GetTime();
    mEnd.seconds = endTime;
    mEnd.samples = std::llrint(endTime * mSampleRate);
    mDuration = mEnd.samples - mBegin.samples;
}
