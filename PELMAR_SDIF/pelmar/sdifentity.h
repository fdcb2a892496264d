// The object layer's handle on one SDIF file: name-value tables, type declarations, selections
// narrowed step by step, frames read and written, and a frame directory with its iterator.
// Including this header gives every class of the layer and its exceptions.
#pragma once

#include <cstdint>
#include <deque>
#include <list>
#include <map>
#include <string>
#include <vector>

#include "PELMAR_SDIF/pelmar/SdifFileStruct.h"
#include "PELMAR_SDIF/pelmar/SdifFormat.h"
#include "PELMAR_SDIF/pelmar/sdif_frame.h"
#include "PELMAR_SDIF/pelmar/sdifexception.h"
#include "PELMAR_SDIF/pelmar/sdifmatrix.h"
#include "PELMAR_SDIF/pelmar/sdifmatrixdata.h"
#include "PELMAR_SDIF/pelmar/sdifselectionset.h"

namespace Pelmar {

class SDIFNameValueTable {
public:
    using Map = std::map<std::string, std::string>;

    // Replaces an earlier value of the name; returns the number of entries.
    int AddValue(const std::string& name, const std::string& value) {
        mEntries[name] = value;
        return static_cast<int>(mEntries.size());
    }
    // False, with value untouched, when the name is absent.
    bool GetValue(const std::string& name, std::string& value) const {
        auto it = mEntries.find(name);
        if (it == mEntries.end()) return false;
        value = it->second;
        return true;
    }
    void SetStreamID(const int& streamID) { mStreamID = streamID; }
    int GetStreamID() const { return mStreamID; }
    const Map& Entries() const { return mEntries; }

private:
    Map mEntries;
    std::int32_t mStreamID = sdif::SdifNameValueReadID;
};

class MatrixType {
public:
    // TypeError for an empty name or one holding '{', '}', ',', ';' or a blank.
    void AddColumn(const std::string& name);
    void Clear() {
        mSignature = 0;
        mColumns.clear();
    }
    const std::vector<std::string>& Columns() const { return mColumns; }

    sdif::SdifSignature mSignature = 0;

private:
    std::vector<std::string> mColumns;
};

class FrameType {
public:
    // TypeError for an uninitialised matrix type, an empty name, a matrix signature already
    // present or an invalid name.
    void AddMatrixType(const MatrixType& matrixType, const std::string& name);
    void Clear() {
        mSignature = 0;
        mNames.clear();
        mMatrixTypes.clear();
    }
    const std::vector<std::string>& Names() const { return mNames; }
    const std::vector<MatrixType>& MatrixTypes() const { return mMatrixTypes; }

    sdif::SdifSignature mSignature = 0;

private:
    std::vector<std::string> mNames;
    std::vector<MatrixType> mMatrixTypes;
};

class SDIFEntity {
    using Directory = std::list<SDIFLocation>;

public:
    class FRIterator {
    public:
        // SDIFDirError when the entity's directory is not enabled.
        FRIterator(SDIFEntity* entity, Directory::iterator position, bool toEnd);
        // A copy starts with an empty, not loaded frame buffer.
        FRIterator(const FRIterator& other);
        FRIterator& operator=(const FRIterator& other);
        ~FRIterator() = default;

        bool operator==(const FRIterator& other) const;
        bool operator!=(const FRIterator& other) const { return !(*this == other); }
        FRIterator& operator++();
        FRIterator& operator--();
        // Loads the entry's frame once and returns the buffer.
        SDIFFrame& operator*();
        // The entry, or the end-location record at the end position.
        const SDIFLocation& GetLocation() const;
        bool IsSelected() const;
        // Positions the file at the entry's frame: 1, or 0 when it cannot.
        int GotoPos();

    private:
        friend class SDIFEntity;
        FRIterator(SDIFEntity* entity, Directory::iterator position);  // CurrentPos: no checks
        void Advance(bool forward);
        bool atE() const { return mPosition == mEntity->mDirectory.end(); }

        Directory::iterator mPosition;
        SDIFEntity* mEntity;
        SDIFFrame mFrame;
        bool mAtEnd = false;
        bool mBeforeBegin = false;
        bool mLoaded = false;
    };

    SDIFEntity();
    ~SDIFEntity();
    SDIFEntity(const SDIFEntity&) = delete;
    SDIFEntity& operator=(const SDIFEntity&) = delete;

    // The name may carry a selection after "::". 1, or 0 when nothing could be opened.
    int OpenRead(const char* name);
    int OpenRead(const std::string& name) { return OpenRead(name.c_str()); }
    // Writes the header, the tables and the declarations added before.
    int OpenWrite(const char* name);
    int OpenWrite(const std::string& name) { return OpenWrite(name.c_str()); }
    // 0 when nothing is open. Drops the tables and the type text.
    int Close();

    bool IsOpen() const { return mFile != nullptr && mMode != 0 && !mAtEnd; }
    bool HasOpenFile() const { return mFile != nullptr && mMode != 0; }
    bool IsSeekable() const { return mFile != nullptr && mFile->IsRealFile != 0; }
    sdif::SdifFile* GetFile() const { return mFile; }
    const std::string& GetTypeString() const { return mTypeText; }

    int AddMatrixType(const std::string& signature, const std::string& columns);
    int AddFrameType(const std::string& signature, const std::string& components);
    int AddMatrixType(const MatrixType& type);
    int AddFrameType(const FrameType& type);
    int AddNVT(const SDIFNameValueTable& table);
    int GetNbNVT() const { return static_cast<int>(mTables.size()); }
    // A bad index prints a line, appends an empty table and gives table 0.
    SDIFNameValueTable& GetNVT(unsigned int index);

    // Replaces every section of the core selection; FrameDirError once the directory is on.
    int ChangeSelection(const std::string& selection);
    int CollectFrameSelection(SelectionSet& out) const;
    int CollectMatrixSelection(SelectionSet& out) const;
    int CollectStreamSelection(SelectionSet& out) const;
    int IntersectFrameSelection(const SelectionSet& selection);
    int IntersectMatrixSelection(const SelectionSet& selection);
    int IntersectStreamSelection(const SelectionSet& selection);
    int ResetFrameSelection();
    int ResetMatrixSelection();
    int ResetStreamSelection();

    // The bytes of the next selected frame, 0 at the end; SDIFEof once the end was reached.
    int ReadNextFrame(SDIFFrame& frame);
    int WriteFrame(const SDIFFrame& frame);
    // Back to the first data frame: 1, or 0 (nothing open, a standard stream, a failed seek).
    int Rewind();

    // The frame directory.
    int EnableFrameDir();
    bool FrameDirEnabled() const { return mDirEnabled; }
    std::size_t FrameDirSize() const { return mDirectory.size(); }
    FRIterator CurrentPos();
    FRIterator end();
    // 1 and the new entry, or 0 and the entry already recorded at that position.
    int AddLocation(int streamID, sdif::SdifSignature signature, double time, unsigned int matrixCount,
                    std::int64_t position, Directory::iterator& entry);

    // The position the end-location record stands for.
    static constexpr std::uint64_t kEndPosition = 4294967295u;

private:
    friend class SDIFFrame;
    enum class Kind { Frame, Matrix };

    int collectSignatures(Kind kind, SelectionSet& out) const;
    int intersectSignatures(Kind kind, const SelectionSet& selection);
    int resetSignatures(Kind kind);
    sdif::SdifList* coreList(Kind kind) const;
    void setCoreSignatures(Kind kind, const SelectionSet& set);
    void setCoreStreams(const SelectionSet& set);
    void selectNoStream();
    bool coreStreamsUnrestricted() const;
    int readThroughDirectory(SDIFFrame& frame);
    std::int64_t streamPosition() const;

    std::deque<SDIFNameValueTable> mTables;  // references stay valid while tables are appended
    sdif::SdifFile* mFile = nullptr;
    std::string mTypeText;
    std::int64_t mDataStart = 0;
    bool mAtEnd = true;
    bool mEndSeen = true;
    int mMode = 0;
    Directory mDirectory;
    Directory::iterator mCurrentPos;
    Directory::iterator mLastFrame;
    bool mDirEnabled = false;
    SDIFLocation mEndLocation;
    SelectionSet mTakenMatrix;
    bool mTakenMatrixFlag = false;
    SelectionSet mTakenFrame;
    bool mTakenFrameFlag = false;
    SelectionSet mTakenStream;
    bool mTakenStreamFlag = false;
    SelectionSet mOwnStream;
    SelectionSet mOwnMatrix;
    SelectionSet mOwnFrame;
    // Writing: the size of the first data frame, and whether the next frame rewrites it.
    int mFirstFrameSize = -1;
    bool mRewriting = false;
};

}  // namespace Pelmar
