// The frame reader through which a multi-stream break-point function (MBPF) reads an
// SDIF file. MBPF asks for one by file name; the SDIF library installs the opener that
// makes real ones, and tests install fakes.
#pragma once

#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

// What MBPF needs of one matrix: its signature, its size and its first element.
struct BPFMatrixInfo {
    std::string signature;  // four characters
    int rows = 0;
    int columns = 0;
    double element00 = 0;  // element (row 0, column 0) when rows and columns are positive
};

struct BPFFrameInfo {
    double time = 0;
    int streamId = 0;
    std::string signature;  // four characters
    std::vector<BPFMatrixInfo> matrices;
};

class BPFFrameReader {
public:
    virtual ~BPFFrameReader() = default;
    // The next frame that passes the reader's selection; false when none is left. May
    // throw an exception derived from std::exception when the file cannot be read.
    virtual bool readNextFrame(BPFFrameInfo& frame) = 0;
    // Narrow the selection; frames already read are not read again.
    virtual void restrictStreams(const std::set<int>& streams) = 0;
    virtual void restrictFrameTypes(const std::set<std::string>& signatures) = 0;
    virtual void restrictMatrixTypes(const std::set<std::string>& signatures) = 0;
    // Reads the whole file once more on its own and throws, as readNextFrame does, when a part
    // of it cannot be read; the frames this reader hands out are not touched.
    virtual void checkWhole() {}
};

// An open reader, or none with the error text of the failed open (empty when the file
// simply is not SDIF).
struct BPFReaderOpening {
    std::unique_ptr<BPFFrameReader> reader;
    std::string error;
};

using BPFReaderOpener = std::function<BPFReaderOpening(const std::string& name)>;

// Replaces the opener and returns the previous one (null: the SDIF opener, the default).
// Install it before any MBPF is read.
BPFReaderOpener set_bpf_reader_opener(BPFReaderOpener opener);
BPFReaderOpening open_bpf_frame_reader(const std::string& name);
