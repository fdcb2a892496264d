/*
 * Opens and closes SDIF files for an entity and holds what surrounds the frames: type definitions
 * as text, name and value tables, and the selections. Types and tables added while no file is open
 * are kept until OpenWrite puts them in front of the frames; closing an open file discards them.
 * While reading, the stream stands one chunk signature ahead, and mDataStart marks where the first
 * frame begins. The taken sets remember the file's selection for the resets. Without a directory,
 * intersections change the file's selection itself; with one, they change the entity's own sets.
 */
#include "PELMAR_SDIF/pelmar/sdifentity.h"

#include <cstdio>
#include <cstring>
#include <memory>

#include "PELMAR_SDIF/pelmar/SdifFGet.h"
#include "PELMAR_SDIF/pelmar/SdifFRead.h"
#include "PELMAR_SDIF/pelmar/SdifFScan.h"
#include "PELMAR_SDIF/pelmar/SdifFWrite.h"
#include "PELMAR_SDIF/pelmar/SdifFile.h"
#include "PELMAR_SDIF/pelmar/SdifFrameType.h"
#include "PELMAR_SDIF/pelmar/SdifHard_OS.h"
#include "PELMAR_SDIF/pelmar/SdifList.h"
#include "PELMAR_SDIF/pelmar/SdifMatrixType.h"
#include "PELMAR_SDIF/pelmar/SdifMemory.h"
#include "PELMAR_SDIF/pelmar/SdifNameValue.h"
#include "PELMAR_SDIF/pelmar/SdifRWLowLevel.h"
#include "PELMAR_SDIF/pelmar/SdifSelect.h"
#include "PELMAR_SDIF/pelmar/SdifString.h"

namespace Pelmar {

namespace {

constexpr const char* kSource = "pelmar/sdifentity";

[[noreturn]] void typeError(const char* message) { throw TypeError(1, message, nullptr, 0, nullptr, 0); }

// These characters separate the parts of the type text built further down, so a name holding one
// would be read as something else.
bool validName(const std::string& name) { return name.find_first_of("{},; ") == std::string::npos; }

// Frees the core string on each way out of a scope, also when an exception passes through.
struct StringDeleter {
    void operator()(sdif::SdifString* s) const { sdif::SdifStringDelete(s); }
};
using CoreString = std::unique_ptr<sdif::SdifString, StringDeleter>;

// A pair as a core table stores it: a TAB or LF in a name, or an LF in a value, would read back
// as other pairs.
std::string flatNameValueText(std::string text, bool name) {
    // A TAB is replaced in names only: the name a<TAB>b becomes "a b", while a value keeps its
    // TAB.
    for (char& c : text)
        if (c == '\n' || (name && c == '\t')) c = ' ';
    return text;
}

}  // namespace

// Both tests come before the change, so a rejected name leaves the type as it was.
void MatrixType::AddColumn(const std::string& name) {
    if (name.empty()) typeError("Error in MatrixType::AddColumn:: empty column");
    if (!validName(name)) typeError("Error in MatrixType::AddColumn:: invalid character in column_name");
    mColumns.push_back(name);
}

// Names and matrix types are two lists used with the same index; AddFrameType relies on that. The
// checks therefore come before either list grows. A matrix signature may occur once per frame
// type.
void FrameType::AddMatrixType(const MatrixType& matrixType, const std::string& name) {
    if (matrixType.mSignature == 0) typeError("Error in FrameType::AddMatrixType::uninitialized matrix ");
    if (name.empty()) typeError("Error in FrameType::AddMatrixType:: empty column");
    for (const MatrixType& m : mMatrixTypes)
        if (m.mSignature == matrixType.mSignature) typeError("Error in FrameType::AddMatrixType:: matrix type exists.");
    if (!validName(name)) typeError("Error in FrameType::AddMatrixType:: invalid character in matrix_name");
    mNames.push_back(name);
    mMatrixTypes.push_back(matrixType);
}

// The iterators are made from mDirectory, so it has to be declared before them in the class.
SDIFEntity::SDIFEntity()
    : mCurrentPos(mDirectory.end()), mLastFrame(mDirectory.end()), mEndLocation(kEndPosition, 0, -1.0, 0, 0) {}

// Close can throw, and an exception leaving a destructor would end the program.
SDIFEntity::~SDIFEntity() {
    try {
        Close();
    } catch (const std::exception&) {
        // A close that could not complete the file on disk; the file is released all the same.
    }
}

// Gives -1 when no file or no binary stream is open.
std::int64_t SDIFEntity::streamPosition() const {
    if (mFile == nullptr || mFile->BinaryStream == nullptr) return -1;
    return sdif::SdifFTell(mFile->BinaryStream);
}

// Returns 1 on success and 0 when the file cannot be opened or has no readable file header. What
// was open before is closed in either case.
int SDIFEntity::OpenRead(const char* name) {
    mDirectory.clear();
    mCurrentPos = mLastFrame = mDirectory.end();
    mDirEnabled = false;
    for (auto [set, flag] : {std::pair{&mTakenMatrix, &mTakenMatrixFlag}, std::pair{&mTakenFrame, &mTakenFrameFlag},
                             std::pair{&mTakenStream, &mTakenStreamFlag}}) {
        if (*flag) set->Clear();
        *flag = false;
    }
    // Comes before the new types and tables are gathered, since closing empties both.
    Close();

    int result = 0;
    mFile = sdif::SdifFileOpen(name, sdif::eReadFile);
    if (mFile != nullptr) {
        if (sdif::SdifFReadFileHeader(mFile) == 0) {
            Close();
        } else {
            sdif::SdifFReadTextChunks(mFile);
            CoreString text(sdif::SdifStringNew());
            if (text) {
                // The types are kept in the same text form that the Add methods produce.
                sdif::SdifAppendMatrixTypesText(mFile, text.get());
                sdif::SdifAppendFrameTypesText(mFile, text.get());
                mTypeText = text->Text ? text->Text : "";
            }
            const std::uint32_t tables = sdif::SdifFileTableCount(mFile);
            // The core numbers its tables from 1.
            for (std::uint32_t i = 1; i <= tables; ++i) {
                sdif::SdifNameValueTable* core = sdif::SdifNameValuesLSetCurrNVT(mFile->NameValues, i);
                if (core == nullptr) continue;
                SDIFNameValueTable table;
                if (sdif::HashTable* hash = core->NVHT) {
                    for (std::uint32_t b = 0; b < hash->BucketCount; ++b) {
                        for (sdif::HashTableEntry* e = hash->Buckets[b]; e != nullptr; e = e->Next) {
                            const auto* pair = static_cast<const sdif::SdifNameValue*>(e->Data);
                            // A pair without a name is left out; one without a value is kept with
                            // an empty value.
                            if (pair && pair->Name) table.AddValue(pair->Name, pair->Value ? pair->Value : "");
                        }
                    }
                }
                mTables.push_back(table);
                // Set on the stored copy, which is the one in the list.
                mTables.back().SetStreamID(core->StreamID);
            }
            mAtEnd = mFile->BinaryStream == nullptr || std::feof(mFile->BinaryStream) != 0;
            mEndSeen = mAtEnd;
            mMode = sdif::eReadFile;
            // Reading the text chunks has already consumed the first frame's signature, so the
            // data starts 4 bytes back. At position 260 the start is 256, and EnableFrameDir
            // expects the stream still at 260.
            mDataStart = streamPosition() - 4;
            result = 1;
        }
    }
    // Runs after a failed open as well; with no file the sets simply end up empty.
    CollectMatrixSelection(mTakenMatrix);
    CollectFrameSelection(mTakenFrame);
    CollectStreamSelection(mTakenStream);
    mTakenMatrixFlag = mTakenFrameFlag = mTakenStreamFlag = true;
    return result;
}

// Writes everything that must precede the frames: file header, tables, then types. Closing comes
// first and discards the types and tables if a file was open, so those meant for the new file are
// added while none is.
int SDIFEntity::OpenWrite(const char* name) {
    Close();
    mDirEnabled = false;
    mDirectory.clear();
    mCurrentPos = mLastFrame = mDirectory.end();

    mFile = sdif::SdifFileOpen(name, sdif::eWriteFile);
    // Types and tables stay in place here, so the open can be tried again. A failure to write the
    // header goes through Close and loses them.
    if (mFile == nullptr) return 0;
    if (sdif::SdifFWriteFileHeader(mFile) == 0) {
        Close();
        return 0;
    }
    for (const SDIFNameValueTable& table : mTables) {
        sdif::SdifNameValuesLAppendTable(mFile->NameValues, table.GetStreamID());
        for (const auto& [n, v] : table.Entries()) {
            // The core gets the flattened copies; the entity's own table keeps the text as given.
            const std::string flatName = flatNameValueText(n, true);
            const std::string flatValue = flatNameValueText(v, false);
            sdif::SdifNameValuesLStore(mFile->NameValues, flatName.c_str(), flatValue.c_str());
        }
    }
    if (!mTypeText.empty()) {
        CoreString text(sdif::SdifStringNew());
        if (text && sdif::SdifStringAppendText(text.get(), mTypeText.c_str())) sdif::SdifParseTypeText(mFile, text.get());
    }
    sdif::SdifFWriteTextChunks(mFile);
    mMode = sdif::eWriteFile;
    // Below 0 means that no frame has been written yet; WriteFrame stores the first size here.
    mFirstFrameSize = -1;
    mRewriting = false;
    // No signature is read ahead when writing, so unlike in OpenRead the present position is
    // itself the start of the data.
    mDataStart = streamPosition();
    mAtEnd = mEndSeen = false;
    return 1;
}

// Returns 0 and changes nothing when no file is open, which is what preserves types and tables
// added before an open. The directory and its entries are not touched.
int SDIFEntity::Close() {
    if (mFile == nullptr) return 0;
    mOwnStream.Clear();
    mOwnMatrix.Clear();
    mOwnFrame.Clear();
    mTables.clear();
    mTypeText.clear();
    sdif::SdifFile* file = mFile;
    // The entity lets go of the file before closing it, as closing may throw. A later Close, such
    // as the destructor's, then finds nothing to close a second time.
    mFile = nullptr;
    mAtEnd = mEndSeen = true;
    mMode = 0;
    // Closed even when completing the file on disk fails (that failure is thrown as SDIFEof).
    sdif::SdifFileClose(file);
    return 1;
}

// Takes the columns as ready text and checks nothing. Signature 1ABC with columns "a, b" adds the
// line "1MTD 1ABC { a, b }".
int SDIFEntity::AddMatrixType(const std::string& signature, const std::string& columns) {
    mTypeText += "1MTD " + signature + " { " + columns + " }\n";
    return 1;
}

// The last semicolon is supplied here, so the components are given without one: "1ABC x" becomes
// "{ 1ABC x;  }".
int SDIFEntity::AddFrameType(const std::string& signature, const std::string& components) {
    mTypeText += "1FTD " + signature + " { " + components + ";  }\n";
    return 1;
}

int SDIFEntity::AddMatrixType(const MatrixType& type) {
    if (type.mSignature == 0 || type.Columns().empty())
        typeError("Error in SDIFEntity::AddMatrixType::uninitialized matrixtype ");
    std::string text = std::string("1MTD ") + sdif::SdifSignatureAsText(type.mSignature) + " { ";
    for (std::size_t i = 0; i < type.Columns().size(); ++i) {
        // Commas go between columns, with none before the first: columns a and b give "{ a, b }".
        if (i != 0) text += ", ";
        text += type.Columns()[i];
    }
    mTypeText += text + " }\n";
    return 1;
}

int SDIFEntity::AddFrameType(const FrameType& type) {
    if (type.mSignature == 0 || type.Names().empty())
        typeError("Error in SDIFEntity::AddFrameType::uninitialized frametype ");
    std::string text = std::string("1FTD ") + sdif::SdifSignatureAsText(type.mSignature) + " { ";
    // Here each component brings its own semicolon, and the name at an index belongs to the matrix
    // type at the same index.
    for (std::size_t i = 0; i < type.Names().size(); ++i)
        text += std::string(sdif::SdifSignatureAsText(type.MatrixTypes()[i].mSignature)) + " " + type.Names()[i] + ";";
    mTypeText += text + " }\n";
    return 1;
}

// The table reaches a file at the next OpenWrite, provided that no open file is closed in between.
int SDIFEntity::AddNVT(const SDIFNameValueTable& table) {
    mTables.push_back(table);
    return 1;
}

SDIFNameValueTable& SDIFEntity::GetNVT(unsigned int index) {
    if (index < mTables.size()) return mTables[index];
    std::fputs(" No such NameValueTable \n", stderr);
    mTables.emplace_back();
    return mTables.front();
}

int SDIFEntity::ChangeSelection(const std::string& selection) {
    if (mFile == nullptr) return 0;
    // The entries depend on the file's selection, as frames it rejects are not recorded. A change
    // halfway would leave a directory built under two selections.
    if (mDirEnabled) {
        throw FrameDirError(1, "ChangeSelection can not be called after EnableFrameDir", mFile, 0, kSource, __LINE__);
    }
    sdif::SdifSelectionReplace(selection.c_str(), mFile->Selection);
    return 1;
}

// The list remains the property of the file's selection. Null when there is no file or no
// selection, which callers have to test.
sdif::SdifList* SDIFEntity::coreList(Kind kind) const {
    if (mFile == nullptr || mFile->Selection == nullptr) return nullptr;
    return kind == Kind::Frame ? mFile->Selection->frame : mFile->Selection->matrix;
}

// Gives the signatures in effect: the entity's own set when the directory is on and that set is in
// force, otherwise the file's list.
int SDIFEntity::collectSignatures(Kind kind, SelectionSet& out) const {
    out.Clear();
    if (mFile == nullptr) return 0;
    const SelectionSet& own = kind == Kind::Frame ? mOwnFrame : mOwnMatrix;
    if (mDirEnabled && own.InForce()) {
        for (std::uint32_t v : own) out.Insert(v);
        out.SetInForce(true);
        return 1;
    }
    if (sdif::SdifList* list = coreList(kind)) {
        for (sdif::SdifListNode* node = list->Head; node != nullptr; node = node->Next)
            out.Insert(static_cast<const sdif::SelectionElement*>(node->Data)->Value.Signature);
        // A 0 in the list is the mark for selecting nothing, not a signature to report.
        out.Erase(0);
    }
    return 1;
}

int SDIFEntity::CollectFrameSelection(SelectionSet& out) const { return collectSignatures(Kind::Frame, out); }
int SDIFEntity::CollectMatrixSelection(SelectionSet& out) const { return collectSignatures(Kind::Matrix, out); }

// Uses the file and its selection without testing them; both callers do that first.
bool SDIFEntity::coreStreamsUnrestricted() const {
    const sdif::SelectionIndex& index = mFile->Selection->streamIndex;
    // An emptied selection counts no ID either, but its default selects nothing.
    return index.Count == 0 && index.Default != 0;
}

int SDIFEntity::CollectStreamSelection(SelectionSet& out) const {
    out.Clear();
    if (mFile == nullptr || mFile->Selection == nullptr) return 0;
    if (mDirEnabled && mOwnStream.InForce()) {
        out = mOwnStream;
        return 1;
    }
    if (coreStreamsUnrestricted()) return 1;
    const sdif::SelectionIndex& index = mFile->Selection->streamIndex;
    // In force even if no ID follows: an empty set here means that no listed stream is selected,
    // not that there is no restriction.
    out.SetInForce(true);
    if (index.Count != 0 && index.Flags != nullptr) {
        // The flags are indexed by stream ID, with Largest included. If Largest is 3 and flags 1
        // and 3 are set, the result is 1 and 3.
        for (std::uint32_t id = 0; id <= index.Largest; ++id)
            if (index.Flags[id] != 0) out.Insert(id);
    }
    // The index's default decides for IDs above Largest.
    out.SetOpenAbove(index.Default != 0);
    return 1;
}

// Replaces the whole list. An empty set leaves an empty list, which restricts nothing, so callers
// that mean nothing selected must add a 0.
void SDIFEntity::setCoreSignatures(Kind kind, const SelectionSet& set) {
    sdif::SdifList* list = coreList(kind);
    if (list == nullptr) return;
    sdif::ListClear(list);
    for (std::uint32_t v : set) sdif::SdifSelectionAddInt(list, static_cast<std::int32_t>(v));
}

// Narrows the selection to the signatures it shares with the given set. Returns 1 when done, also
// for a set not in force, which asks for no narrowing, and 0 when it could not be applied.
int SDIFEntity::intersectSignatures(Kind kind, const SelectionSet& selection) {
    if (mFile == nullptr) return 0;
    if (!selection.InForce()) return 1;
    SelectionSet current;
    // Collected before the own set is cleared below, because that set may be the source.
    collectSignatures(kind, current);
    if (mDirEnabled) {
        SelectionSet& own = kind == Kind::Frame ? mOwnFrame : mOwnMatrix;
        own.Clear();
        own.SetInForce(true);
        // With A and B in effect and B and C given, only B stays. The file's selection is left
        // alone, so the directory stays valid.
        for (std::uint32_t v : selection)
            if (!current.InForce() || current.Has(v)) own.Insert(v);
        return 1;
    }
    sdif::SdifList* list = coreList(kind);
    if (list == nullptr) return 0;
    if (sdif::ListIsEmpty(list)) {
        const SelectionSet& taken = kind == Kind::Frame ? mTakenFrame : mTakenMatrix;
        // The list is empty although the selection taken earlier had members. The call then
        // returns 0 and changes nothing.
        if (!taken.Empty()) return 0;
        setCoreSignatures(kind, selection);
        // An empty set in force selects nothing: no signature is 0.
        if (selection.Empty()) sdif::SdifSelectionAddInt(list, 0);
        return 1;
    }
    SelectionSet common;
    for (std::uint32_t v : selection)
        if (current.Has(v)) common.Insert(v);
    // Without the 0 the list would be empty and let every frame or matrix through. With A selected
    // and B given, nothing is common and the list holds just 0.
    if (common.Empty()) common.Insert(0);
    setCoreSignatures(kind, common);
    return 1;
}

int SDIFEntity::IntersectFrameSelection(const SelectionSet& selection) {
    return intersectSignatures(Kind::Frame, selection);
}
int SDIFEntity::IntersectMatrixSelection(const SelectionSet& selection) {
    return intersectSignatures(Kind::Matrix, selection);
}

// An empty stream list alone would mean no restriction, so the index is set by hand to one that
// counts no ID and has default 0.
void SDIFEntity::selectNoStream() {
    sdif::SdifSelection* s = mFile->Selection;
    if (s->stream) sdif::ListClear(s->stream);
    sdif::SdifSelectionBuildIndex(nullptr, &s->streamIndex);  // releases the flags
    // Two cleared flags cover IDs 0 and 1, hence Largest is 1. If the allocation fails, the flags
    // are null and Largest is 0; the default still rejects.
    auto* flags = static_cast<std::int32_t*>(sdif::SdifCalloc(2, sizeof(std::int32_t)));
    s->streamIndex.Count = 0;
    s->streamIndex.Largest = flags ? 1 : 0;
    s->streamIndex.Flags = flags;
    s->streamIndex.Default = 0;
}

void SDIFEntity::setCoreStreams(const SelectionSet& set) {
    sdif::SdifSelection* s = mFile->Selection;
    if (!set.InForce()) {
        if (s->stream) sdif::ListClear(s->stream);
        sdif::SdifSelectionBuildIndex(nullptr, &s->streamIndex);
        return;
    }
    if (set.Empty()) {
        selectNoStream();
        return;
    }
    if (s->stream) sdif::ListClear(s->stream);
    for (std::uint32_t v : set) sdif::SdifSelectionAddInt(s->stream, static_cast<std::int32_t>(v));
    // The index is built from the finished list. The default is set afterwards, since the list
    // holds only IDs and cannot express what lies above them.
    sdif::SdifSelectionBuildIndex(s->stream, &s->streamIndex);
    s->streamIndex.Default = set.OpenAbove() ? 1 : 0;
}

int SDIFEntity::IntersectStreamSelection(const SelectionSet& selection) {
    if (mFile == nullptr || mFile->Selection == nullptr) return 0;
    if (!selection.InForce()) return 1;
    if (mDirEnabled) {
        // Holds the result in effect before the own set is emptied, as in intersectSignatures.
        SelectionSet current;
        CollectStreamSelection(current);
        mOwnStream.Clear();
        mOwnStream.SetInForce(true);
        for (std::uint32_t v : selection)
            if (current.Contains(v)) mOwnStream.Insert(v);
        return 1;
    }
    if (coreStreamsUnrestricted()) {
        // The same refusal as for signatures: the streams are unrestricted now, but the taken set
        // had members.
        if (!mTakenStream.Empty()) return 0;
        setCoreStreams(selection);
        return 1;
    }
    if (selection.Empty()) {
        selectNoStream();
        return 1;
    }
    SelectionSet current;
    CollectStreamSelection(current);
    SelectionSet common;
    const std::uint32_t largest = mFile->Selection->streamIndex.Largest;
    for (std::uint32_t v : selection) {
        // When the selection is open above, IDs past the largest flag count as selected. With 1
        // and 3 selected, Largest 3 and open above, the IDs 2, 3 and 7 are narrowed to 3 and 7.
        if (current.OpenAbove() ? (v > largest || current.Has(v)) : current.Has(v)) common.Insert(v);
    }
    if (common.Empty()) selectNoStream();
    else setCoreStreams(common);
    return 1;
}

int SDIFEntity::resetSignatures(Kind kind) {
    if (mFile == nullptr) return 0;
    if (mDirEnabled) {
        (kind == Kind::Frame ? mOwnFrame : mOwnMatrix).Clear();
        return 1;
    }
    SelectionSet taken = kind == Kind::Frame ? mTakenFrame : mTakenMatrix;
    // Goes back to the signatures taken at opening, undoing later intersections.
    setCoreSignatures(kind, taken);
    return 1;
}

int SDIFEntity::ResetFrameSelection() { return resetSignatures(Kind::Frame); }
int SDIFEntity::ResetMatrixSelection() { return resetSignatures(Kind::Matrix); }

int SDIFEntity::ResetStreamSelection() {
    if (mFile == nullptr || mFile->Selection == nullptr) return 0;
    if (mDirEnabled) {
        mOwnStream.Clear();
        return 1;
    }
    setCoreStreams(mTakenStream);
    return 1;
}

// Passes over frames that deliver nothing and returns the bytes of the first that does. It returns
// 0 when the end comes first. If the last frame is delivered, its bytes are returned and the next
// call throws, so callers should watch for the end.
int SDIFEntity::ReadNextFrame(SDIFFrame& frame) {
    if (mAtEnd) {
        throw SDIFEof(1, "Error in SDIFEntity::ReadNextFrame -- Eof reached", mFile, sdif::SDIF_ERR_END_OF_FILE,
                      nullptr, 0);
    }
    for (;;) {
        const int r = frame.Read(*this);
        if (r != 0) return r;
        if (mAtEnd) return 0;
    }
}

int SDIFEntity::WriteFrame(const SDIFFrame& frame) {
    if (mMode == sdif::eWriteFile) {
        const int size = frame.ComputeSize();
        if (mRewriting) {
            // Another size would overwrite the next frame or leave stale bytes after it.
            if (mFirstFrameSize >= 0 && size != mFirstFrameSize) {
                throw SDIFFrameHeaderSizeError(
                    1, "Error in SDIFEntity::WriteFrame -- a rewritten first frame must keep the size of the first frame",
                    mFile, sdif::SDIF_ERR_BAD_HEADER, kSource, __LINE__);
            }
            mRewriting = false;
        } else if (mFirstFrameSize < 0) {
            // The size of the first frame after opening, kept for a rewrite that may follow a
            // Rewind.
            mFirstFrameSize = size;
        }
    }
    return frame.Write(mFile);
}

// Returns 1 when the stream is back at the first frame and ready for the next read or write,
// otherwise 0.
int SDIFEntity::Rewind() {
    if (mFile == nullptr || mFile->IsRealFile == 0 || mFile->BinaryStream == nullptr) return 0;
    if (mDirEnabled) {
        // The constructor moves on to the first selected entry, so with a directory this goes back
        // to that frame, which need not be the first in the file. With no suitable entry it may
        // read on.
        FRIterator first(this, mDirectory.begin(), false);
        return first.GotoPos();
    }
    if (sdif::SdifFSeek(mFile->BinaryStream, mDataStart, SEEK_SET) != 0) return 0;
    const std::int64_t at = streamPosition();
    if (at == -1 || at != mDataStart) return 0;
    mAtEnd = false;
    if (mMode == sdif::eReadFile) {
        std::size_t count = 0;
        // A frame read expects its signature to be consumed already, so it is read again here.
        // Finding the end instead means that there are no frames to go back to.
        if (sdif::SdifFReadChunkSignature(mFile, &count) == 4) {
            mAtEnd = true;
            return 0;
        }
        return 1;
    }
    // The next WriteFrame replaces the first frame, and this flag makes it check the size.
    mRewriting = true;
    return 1;
}

}  // namespace Pelmar
