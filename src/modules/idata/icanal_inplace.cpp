// In-place processing, the input side: the sound file is opened for reading and writing, its
// handle is handed to the sound output, and the two positions of the handle are left where the
// output's copy expects them (writing at the begin of the segment, reading at its end).
#include <algorithm>

#include "modules/idata/icanal_report.h"
#include "modules/idata/icanal_sndio.h"
#include "runtime/langmessages.h"
#include "runtime/settings/globals.h"

using icanal_detail::fatal_key;

void Module_Canal_sndio::takeInPlace() {
    // The processed channel alone would replace every channel of the file.
    if (mInfo.channels > 1 && mChanSelected && !mKeepMulti)
        fatal_error("\n*** ERROR: %s\n", lang_getmessage("icanal:inplacewithchannelselect"));
    Globals& settings = *mGlobals;
    mClosesFile = 0;
    mInPlaceInput = 1;
    // From here the sound output finishes the file and closes the handle.
    settings.mOutput[0].mInPlaceHandle = mHandle.release();
    settings.mProc.mOutName = "inplace";
}

void Module_Canal_sndio::placeInPlaceWriter() {
    if (mBegin.samples <= 0) return;
    SNDFILE* handle = mReader->handle();
    if (!mInfo.seekable) fatal_key("icanal:inplacenoseek", mSoundName.c_str());
    if (sf_seek(handle, mBegin.samples, SFM_WRITE | SEEK_SET) == -1) fatal_key("icanal:fseek", mSoundName.c_str());
}

void Module_Canal_sndio::finishInPlace() {
    // The frames after the segment are read from here and moved behind the processed sound.
    int64_t end = mFileLength;
    if (mEnd.hasSamples()) end = std::min<int64_t>(end, mEnd.samples);
    sf_seek(mReader->handle(), end, SFM_READ | SEEK_SET);
}
