// The frame directory of SDIFEntity: frames recorded as they are read, and the iterator that
// walks, reads on and seeks back through them.
#include <algorithm>
#include <cstdio>

#include "PELMAR_SDIF/pelmar/SdifFRead.h"
#include "PELMAR_SDIF/pelmar/SdifFrame.h"
#include "PELMAR_SDIF/pelmar/SdifHard_OS.h"
#include "PELMAR_SDIF/pelmar/SdifMatrix.h"
#include "PELMAR_SDIF/pelmar/SdifSelect.h"
#include "PELMAR_SDIF/pelmar/sdifentity.h"

namespace Pelmar {

namespace {

constexpr const char* kSource = "pelmar/sdifentity";

// The count comes from the file and may be in the billions; only the stored slots can differ
// from 0, so the rest is one test.
bool anyMember(const SDIFLocation& entry, const SelectionSet& set) {
    // At most the stored places are visited. With a count of 1000000 and five entries in the
    // vector, 3 + 5 = 8 places are tested; with a count of 2, just 2.
    const unsigned int slots = std::min(entry.GetNbMatrix(), entry.SignatureSlots());
    for (unsigned int i = 0; i < slots; ++i)
        if (set.Has(entry.GetMSignature(i))) return true;
    return entry.GetNbMatrix() > slots && set.Has(0);
}

}  // namespace

// Returns 1 when the directory is on, also on a repeated call, and 0 when the file is not open for
// reading.
int SDIFEntity::EnableFrameDir() {
    if (mMode != sdif::eReadFile) return 0;
    if (mDirEnabled) return 1;
    // Opening has already read the first chunk's signature, so an untouched stream stands 4 bytes
    // past the start of the data. From any later place the directory would lack the first frames.
    if (streamPosition() != mDataStart + 4) {
        throw FrameDirError(1, "EnabledFrameDir can only be called at the start of the file", mFile, 0, kSource,
                            __LINE__);
    }
    mDirEnabled = true;
    mCurrentPos = mLastFrame = mDirectory.end();
    mTakenFrame.Clear();
    mTakenMatrix.Clear();
    mTakenStream.Clear();
    mTakenFrameFlag = mTakenMatrixFlag = mTakenStreamFlag = true;
    // Takes the file's selection again, since it may have been changed after opening. From here on
    // ChangeSelection refuses to run, so these sets stay in step with the file.
    CollectFrameSelection(mTakenFrame);
    CollectMatrixSelection(mTakenMatrix);
    CollectStreamSelection(mTakenStream);
    return 1;
}

// Records a frame and keeps the directory sorted by file position. Returns 1 for a new entry and 0
// for a known one, with entry set in both cases. Afterwards mCurrentPos is the entry behind this
// frame, which is where the next read is expected to land.
int SDIFEntity::AddLocation(int streamID, sdif::SdifSignature signature, double time, unsigned int matrixCount,
                            std::int64_t position, Directory::iterator& entry) {
    const SDIFLocation record(static_cast<std::uint64_t>(position), streamID, time, signature, matrixCount);
    // With the current place at the end, the stream is taken to be past all recorded frames, so
    // the entry is appended without a search.
    if (mCurrentPos == mDirectory.end()) {
        entry = mDirectory.insert(mDirectory.end(), record);
        return 1;
    }
    auto at = [](Directory::iterator it) { return static_cast<std::int64_t>(it->GetPosition()); };
    // Walks back, then forward, from the current place, which is short when reading goes on in
    // order. With entries at 100 and 300, the place at 300 and a frame at 200, it steps back to
    // 100, forward to 300 and inserts before 300.
    Directory::iterator it = mCurrentPos;
    while (it != mDirectory.begin() && at(it) > position) --it;
    while (it != mDirectory.end() && at(it) < position) ++it;
    if (it != mDirectory.end() && at(it) == position) {
        entry = it;
        mCurrentPos = std::next(it);
        return 0;
    }
    entry = mDirectory.insert(it, record);
    mCurrentPos = std::next(entry);
    return 1;
}

// Reads one frame and returns its bytes, or 0 when it is passed over. A frame that the file's own
// selection rejects gets no entry. One that only the entity's sets reject is still recorded, so a
// later change of those sets can find it.
int SDIFEntity::readThroughDirectory(SDIFFrame& frame) {
    sdif::SdifFile* file = mFile;
    frame.Empty();
    int bytes = 0;
    if (!frame.ReadHeader(file)) {
        sdif::SdifFSkipFrameBody(file);
    } else {
        // A copy, so that the values stay as they are while the matrices are read through the same
        // file.
        const sdif::FrameHeader h = *file->CurrFrameHeader;
        Directory::iterator entry;
        const bool isNew = AddLocation(h.NumID, h.Signature, h.Time, h.NbMatrix, file->ChunkStart, entry) == 1;
        const bool wanted = mOwnStream.Contains(static_cast<std::uint32_t>(h.NumID)) && mOwnFrame.Contains(h.Signature);
        if (isNew) {
            // Every matrix is read once so that the entry lists them all, kept or not.
            std::uint32_t kept = 0;
            // As in a sequential read, the frame's size bounds its matrices.
            const std::int64_t start = file->BinaryStream ? sdif::SdifFTell(file->BinaryStream) : -1;
            const std::int64_t room = std::int64_t(h.Size) - std::int64_t(sdif::SdifFrameHeaderFixedSize());
            for (std::uint32_t i = 0; i < h.NbMatrix; ++i) {
                if (kept >= frame.mMatrices.size()) frame.mMatrices.emplace_back(sdif::eFloat4);
                SDIFMatrix& place = frame.mMatrices[kept];
                place.SetSignature(0);
                const int r = place.Read(file, &mOwnMatrix);
                bytes += r;
                if (r != 0) ++kept;
                // Stored under the matrix's index in the file, not under its place in the frame.
                // If the second of three matrices is dropped, the frame uses places 0 and 1, but
                // the entry lists signatures 0, 1 and 2.
                entry->SetMSignature(i, sdif::SdifFileMatrixSignature(file));
                const std::int64_t at = start < 0 ? -1 : sdif::SdifFTell(file->BinaryStream);
                if (at >= 0 && at - start > room) {
                    throw SDIFFrameHeaderSizeError(1, "Error in SDIFFrame::Read -- the matrices run past the frame size",
                                                   file, sdif::SDIF_ERR_BAD_HEADER, kSource, __LINE__);
                }
            }
            if (kept == 0 || !wanted) {
                // The matrices had to be read for the entry, but the frame is not delivered.
                // mLastFrame keeps pointing at the last one that was.
                frame.Empty();
                bytes = 0;
            } else {
                frame.mMatrices.resize(kept, SDIFMatrix(sdif::eFloat4));
                frame.mNbMatrix = kept;
                mLastFrame = entry;
            }
        } else if (wanted) {
            // ReadMatrices takes its count from the frame, which was emptied above.
            frame.mNbMatrix = h.NbMatrix;
            bytes = frame.ReadMatrices(file, &mOwnMatrix);
            if (bytes != 0) mLastFrame = entry;
            else frame.Empty();
        } else {
            // A known entry already lists its matrices, so an unwanted frame can be skipped
            // without reading them.
            sdif::SdifFSkipFrameBody(file);
        }
        // The header is filled in for a delivered frame only; otherwise the caller gets the
        // emptied one.
        if (bytes != 0) {
            frame.mTime = h.Time;
            frame.mSignature = h.Signature;
            frame.mStreamID = h.NumID;
        }
    }
    std::size_t count = 0;
    mAtEnd = sdif::SdifFReadChunkSignature(file, &count) == 4;
    // mEndSeen stays set when an iterator seeks back and clears mAtEnd. It tells the iterators
    // that the directory already reaches the end of the file.
    if (mAtEnd) mEndSeen = true;
    frame.mByteCount = bytes;
    return bytes;
}

// An iterator on the last frame delivered. This constructor neither moves nor reads.
SDIFEntity::FRIterator SDIFEntity::CurrentPos() { return FRIterator(this, mLastFrame); }

// Position and flag together put the iterator at the end at once, so comparing with end() does not
// read the file.
SDIFEntity::FRIterator SDIFEntity::end() { return FRIterator(this, mDirectory.end(), true); }

SDIFEntity::FRIterator::FRIterator(SDIFEntity* entity, Directory::iterator position)
    : mPosition(position), mEntity(entity) {
    mAtEnd = atE() && entity->mEndSeen;
}

SDIFEntity::FRIterator::FRIterator(SDIFEntity* entity, Directory::iterator position, bool toEnd)
    : mPosition(toEnd ? entity->mDirectory.end() : position), mEntity(entity) {
    if (!entity->mDirEnabled) {
        throw SDIFDirError(
            1, "Error in SDIFEntity::FRIterator:: !!! Iterator can only be used if frame directoy is enabled !!!",
            nullptr, 0, nullptr, 0);
    }
    // With toEnd set but another position given, the iterator starts behind the recorded entries,
    // and Advance then reads the next frame unless the end was already seen.
    mAtEnd = (toEnd && position == entity->mDirectory.end()) || (atE() && entity->mEndSeen);
    // Starts on the first selected entry at or after the position, reading on in the file when no
    // recorded one qualifies.
    if (!mAtEnd) Advance(true);
}

// The frame and its loaded flag are not taken over, whereas assignment copies both.
SDIFEntity::FRIterator::FRIterator(const FRIterator& other)
    : mPosition(other.mPosition), mEntity(other.mEntity), mAtEnd(other.mAtEnd), mBeforeBegin(other.mBeforeBegin) {}

SDIFEntity::FRIterator& SDIFEntity::FRIterator::operator=(const FRIterator& other) {
    if (this == &other) return *this;
    mPosition = other.mPosition;
    mEntity = other.mEntity;
    mFrame = other.mFrame;
    mAtEnd = other.mAtEnd;
    mBeforeBegin = other.mBeforeBegin;
    mLoaded = other.mLoaded;
    return *this;
}

// Before the first entry and at the end, the position is the same directory end, and one combined
// flag covers both. A backward loop can therefore also stop on comparison with end(). A position
// behind the entries with neither flag set differs from end(), as the file may hold more.
bool SDIFEntity::FRIterator::operator==(const FRIterator& other) const {
    return mPosition == other.mPosition && (mAtEnd || mBeforeBegin) == (other.mAtEnd || other.mBeforeBegin);
}

// Judges an entry from its record alone, without touching the stream.
bool SDIFEntity::FRIterator::IsSelected() const {
    if (atE()) return false;
    const SDIFLocation& entry = *mPosition;
    sdif::SdifFile* file = mEntity->mFile;
    if (file != nullptr && !sdif::SdifSelectionAcceptsFrame(&entry.GetHeader(), file->Selection)) return false;
    // Own sets in force select their members only; without members they select nothing.
    if (mEntity->mOwnFrame.InForce() && !mEntity->mOwnFrame.Has(entry.GetSignature())) return false;
    if (mEntity->mOwnStream.InForce() && !mEntity->mOwnStream.Has(static_cast<std::uint32_t>(entry.GetStreamID())))
        return false;
    // The entity's own matrix set replaces the one taken from the file, and one matching matrix is
    // enough to select the frame.
    if (mEntity->mOwnMatrix.InForce()) return anyMember(entry, mEntity->mOwnMatrix);
    if (mEntity->mTakenMatrix.InForce()) return anyMember(entry, mEntity->mTakenMatrix);
    return true;
}

// Moves to the nearest selected entry, starting with the present one, so callers that want to
// leave it must step first. Going forward past the recorded entries it reads the file until a
// frame is delivered. Going backward past the first entry it ends in the state before the
// beginning.
void SDIFEntity::FRIterator::Advance(bool forward) {
    Directory& dir = mEntity->mDirectory;
    bool readOn = false;
    if (atE()) {
        if (!mBeforeBegin && !forward) {
            // from the end, backward: step 2
        } else if (!mAtEnd && forward) {
            // step 2
        } else if (!mAtEnd && !forward) {
            mLoaded = true;
            return;
        } else {
            // Already at the end and asked to go forward: the search through the entries is left
            // out.
            readOn = true;
        }
    }
    if (!readOn) {
        if (!dir.empty() && atE()) {
            // Both outer states share the directory's end as position, so the flag decides where
            // the walk enters: the first entry going forward, the last going backward.
            if (mBeforeBegin && forward) {
                mPosition = dir.begin();
                mBeforeBegin = false;
            } else if (mAtEnd && !forward) {
                mPosition = std::prev(dir.end());
                mAtEnd = false;
            }
        }
        while (!atE()) {
            // Tested before stepping, so an entry that qualifies already is kept.
            if (IsSelected()) return;
            if (forward) {
                ++mPosition;
            } else if (mPosition == dir.begin()) {
                mPosition = dir.end();
                mBeforeBegin = true;
                mLoaded = true;
                return;
            } else {
                --mPosition;
            }
        }
    }
    // At the end of the recorded part.
    mPosition = dir.end();
    mLoaded = true;
    if (!forward) {
        mBeforeBegin = true;
        return;
    }
    // Checked first because ReadNextFrame throws when the entity is at its end.
    if (mEntity->mEndSeen || mEntity->mAtEnd) {
        mAtEnd = true;
        return;
    }
    if (mEntity->ReadNextFrame(mFrame) != 0) {
        // The frame just read is the entry's frame: a stream that cannot seek back (standard
        // input) could not read it again.
        mPosition = mEntity->mLastFrame;
        mLoaded = true;
        return;
    }
    mAtEnd = true;
}

SDIFEntity::FRIterator& SDIFEntity::FRIterator::operator++() {
    mLoaded = false;
    mFrame.Empty();
    if (mAtEnd) return *this;
    // Behind the entries or before the first there is nothing to step over; Advance picks the
    // place from the flags.
    if (!atE()) ++mPosition;
    Advance(true);
    return *this;
}

SDIFEntity::FRIterator& SDIFEntity::FRIterator::operator--() {
    mFrame.Empty();
    mLoaded = false;
    if (mBeforeBegin) return *this;
    Directory& dir = mEntity->mDirectory;
    if (atE() && !mEntity->mAtEnd && !mEntity->mEndSeen) {
        // The rest of the file is recorded first.
        while (!mEntity->mAtEnd) mEntity->ReadNextFrame(mFrame);
        mFrame.Empty();
    }
    // Stepping back from the first entry is not defined for the container, so this state is marked
    // by a flag instead.
    if (dir.empty() || mPosition == dir.begin()) {
        mPosition = dir.end();
        mBeforeBegin = true;
        mLoaded = true;
        return *this;
    }
    --mPosition;
    mAtEnd = false;
    Advance(false);
    return *this;
}

// The frame is read on first use and then kept until the iterator moves. Outside the entries the
// result is the iterator's empty frame. When the read delivers nothing, the flag stays down and
// the next use tries again.
SDIFFrame& SDIFEntity::FRIterator::operator*() {
    if (mLoaded || atE()) return mFrame;
    // When the seek itself fails, the read starts where the stream stands.
    GotoPos();
    if (mEntity->ReadNextFrame(mFrame) != 0) mLoaded = true;
    return mFrame;
}

// Behind the entries the entity's end record stands in, so there is a record to refer to in each
// state.
const SDIFLocation& SDIFEntity::FRIterator::GetLocation() const {
    return atE() ? mEntity->mEndLocation : *mPosition;
}

int SDIFEntity::FRIterator::GotoPos() {
    if (atE()) return 0;
    // AddLocation searches from here, so it meets this entry at once when the frame is read again.
    // mAtEnd is cleared because a read would otherwise throw.
    mEntity->mCurrentPos = mPosition;
    mEntity->mAtEnd = false;
    sdif::SdifFile* file = mEntity->mFile;
    if (file == nullptr || file->IsRealFile == 0 || file->BinaryStream == nullptr) return 0;
    const auto position = static_cast<std::int64_t>(mPosition->GetPosition());
    if (!sdif::SdifIsStdStream(file->BinaryStream) && sdif::SdifFSeek(file->BinaryStream, position, SEEK_SET) != 0)
        return 0;
    // When writing, the position is all that is needed. When reading, the signature must also be
    // consumed, as a frame read starts behind it.
    if (mEntity->mMode != sdif::eReadFile) return 1;
    std::size_t count = 0;
    sdif::SdifFReadChunkSignature(file, &count);
    // A full signature is 4 bytes; fewer mean that no chunk starts at the recorded position.
    if (count == 4) return 1;
    char text[160];
    std::snprintf(text, sizeof text,
                  "Error in  SDIFEntity::FRIterator::GotoPos()!!!error while seeking to pos pos %lld !!!\n",
                  static_cast<long long>(position));
    throw SDIFSeekError(1, text, nullptr, 0, kSource, __LINE__);
}

}  // namespace Pelmar
