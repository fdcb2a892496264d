// The binary template file of a stored analysis: a 12-byte header with the template mode, the
// rate and the length of the sound-file text, the text, then records of a 16-byte frame header
// (time, bins B, window size, frame size) and B pairs of float32. Little-endian.
#include <cmath>
#include <cstring>
#include <sys/types.h>

#include "modules/idata/ica-data.h"
#include "modules/idata/ica-data_file.h"
#include "runtime/langmessages.h"
#include "runtime/settings/globals.h"

using namespace ica_data_detail;

namespace {

constexpr int64_t kFrameHeaderBytes = 16;

template <class T>
T take(const unsigned char* bytes) {
    T value;
    std::memcpy(&value, bytes, sizeof value);
    return value;
}

int64_t record_bytes(int bins) { return kFrameHeaderBytes + 8 * static_cast<int64_t>(bins); }

bool seek_to(std::FILE* file, int64_t offset, int whence) {
    return fseeko(file, static_cast<off_t>(offset), whence) == 0;
}

}  // namespace

void Module_Canal_Data::openBinary(InputParams& record) {
    const char* name = mDataFileName.c_str();
    if (mDataFileName == "stdin") fatal_error("\n*** ERROR: %s\n", lang_getmessage("ica-data:open_stdin_error"));
    mBinary = std::fopen(name, "rb");
    if (!mBinary) fatal_key("ica-data:openerror", name);
    unsigned char header[12];
    if (std::fread(header, 1, sizeof header, mBinary) != sizeof header) fatal_key("ica-data:fileerror", name);
    mDataMode = take<int32_t>(header);
    const float rate = take<float>(header + 4);
    const int32_t length = take<int32_t>(header + 8);
    if (length > kMaxHeaderText) fatal_key("ica-data:fileheadersflentobig", name, kMaxHeaderText);
    if (length < 0) fatal_key("ica-data:fileerror", name);
    if (!(rate > 0.0f) || !std::isfinite(rate)) bad_header(mDataFileName);
    mSampleRate = rate;
    if (length > 0) {
        std::string text(static_cast<size_t>(length), '\0');
        if (std::fread(text.data(), 1, text.size(), mBinary) != text.size()) fatal_key("ica-data:fileerror", name);
        text.resize(std::strlen(text.c_str()));
        if (mTrack == 0) mGlobals->mInputPath = text;
    }
    (void)record;
    mDataStart = 12 + static_cast<int64_t>(length);
}

// A frame header; false at the end of the file. A short first header is a file error.
bool Module_Canal_Data::readBinaryFrame(BinaryFrameHeader& frame, bool first) {
    unsigned char bytes[kFrameHeaderBytes];
    if (std::fread(bytes, 1, sizeof bytes, mBinary) != sizeof bytes) {
        if (first) fatal_key("ica-data:fileerror", mDataFileName.c_str());
        return false;
    }
    const float time = take<float>(bytes);
    frame.time = time;
    frame.bins = take<int32_t>(bytes + 4);
    frame.window = take<int32_t>(bytes + 8);
    frame.frameSize = take<int32_t>(bytes + 12);
    if (!std::isfinite(time) || frame.bins < 2 || frame.bins > kMaxBins || frame.window < 1)
        bad_header(mDataFileName);
    return true;
}

// The B pairs of the frame whose header was just read; false when the file ends within them.
bool Module_Canal_Data::readBinaryData(int bins) {
    mDoubleData.clear();
    mFloatData.resize(2 * static_cast<size_t>(bins));
    return std::fread(mFloatData.data(), sizeof(float), mFloatData.size(), mBinary) == mFloatData.size();
}

// The first frame header, kept for the first step; the file must hold whole records of its size.
void Module_Canal_Data::readFirstBinaryHeader() {
    const char* name = mDataFileName.c_str();
    readBinaryFrame(mFirstHeader, true);
    const int64_t record = record_bytes(mFirstHeader.bins);
    if (!seek_to(mBinary, 0, SEEK_END)) fatal_key("ica-data:fileerror", name);
    const int64_t size = ftello(mBinary);
    const int64_t data = size - mDataStart;
    if (size < 0 || data < record || data % record != 0) fatal_key("ica-data:fileerror", name);
    if (!seek_to(mBinary, mDataStart + kFrameHeaderBytes, SEEK_SET)) fatal_key("ica-data:fileerror", name);
}

// The end of the analysis: the time of the last record. The sound input stamps its last frame
// with the end of the sound, not with the frame's centre, so that time is taken as it stands.
void Module_Canal_Data::findBinaryEnd() {
    const char* name = mDataFileName.c_str();
    const double rate = mSampleRate;
    BinaryFrameHeader last;
    if (!seek_to(mBinary, -record_bytes(mFirstHeader.bins), SEEK_END)) fatal_key("ica-data:fileerror", name);
    readBinaryFrame(last, true);
    const double end = last.time;
    mEnd.seconds = end;
    mEnd.samples = std::llrint(end * rate);
    mDuration = mEnd.samples - mBegin.samples;
    if (!seek_to(mBinary, mDataStart + kFrameHeaderBytes, SEEK_SET)) fatal_key("ica-data:fileerror", name);
}

void Module_Canal_Data::rewindData() {
    if (mBinary) {
        if (!seek_to(mBinary, mDataStart + kFrameHeaderBytes, SEEK_SET))
            fatal_key("ica-data:fileerror", mDataFileName.c_str());
        return;
    }
    if (mChannel != 0 || !mSdif) return;
    mSdif->Rewind();
    *mReadPos = *mDataBegin;
    mRefill = true;
}
