// The output channel that ends a chain whose result is analysis data. The base chooses the form
// of the file (text table, raw floats, binary template file or SDIF), opens it, builds the column
// lists and runs the per-frame loop; each writer class adds what one frame's elements are and how
// they are written (fct_run).
#pragma once

#include <bit>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "PELMAR_SDIF/pelmar/sdifentity.h"
#include "modules/odata/ocanal-data_average.h"
#include "modules/odata/ocanal-data_columns.h"
#include "modules/odata/ocanal-data_sdif.h"
#include "modules/odata/ocanal.h"

// The files hold floats and integers in the host's byte order; they are meant to be the same
// bytes as on the other little-endian hosts that read them.
static_assert(std::endian::native == std::endian::little, "data output files are written little-endian");

class Ocanal_Data : public Module_OCanal {
public:
    static const ClassTag& classTag();
    static constexpr uint32_t kType = 1793;

    enum class Form { Text, Raw, Gabarit, Sdif };

    // canWriteSdif: whether the writer class has an SDIF form.
    Ocanal_Data(Globals* settings, int channel, bool canWriteSdif);
    ~Ocanal_Data() override;
    Ocanal_Data(const Ocanal_Data&) = delete;
    Ocanal_Data& operator=(const Ocanal_Data&) = delete;

    // Virtual operations, in slot order.
    void* castTo(const ClassTag& tag) override;
    // One frame: its header or frame columns, then the writer's elements. -1 at end of data.
    int run(bool newInput) override;
    void printParams() override;
    // Writes the template file's header and fits the last index to the frames.
    DataFrame* connect(DataFrame* left) override;
    void reset() override {}
    // The frame's elements; its result is not used.
    virtual int fct_run() { return 1; }
    virtual void selectPeaks() {}
    virtual void orderPeaks() {}
    // The number of elements of a frame: its floats counted in elements of mElementSize bytes.
    virtual int getNB(const DataFrame& frame) const;

    // Flushes the stream; a write that failed on the way is fatal. In SDIF form the last
    // channel's writer writes the pending frames, completes the file and closes it.
    void finishOutput() override;
    // The writer's own completion of the SDIF file before it is closed (last channel only).
    virtual void completeSdifFile() {}

    Form form() const;
    // One column value: printed with the column's format, or written as one float32.
    void writeValue(const ColumnNode& column, double value);

    bool mTextForm = false;
    int mDataKind = 0;
    ColumnList mBinColumns;
    ColumnList mFrameColumns;
    std::optional<std::string> mFramePrefix;
    std::optional<std::string> mFrameSuffix;
    int mElementSize = 8;  // bytes of one element in the frame's data
    int mElementCount = 0;
    bool mDefaultFormat = false;  // no column was named: the writer adds its default columns
    int mPeakLimit = 0;
    std::vector<int> mSelection;  // elements chosen by selectPeaks, in output order
    int mFirstIndex = 0;
    int mLastIndex = 0;
    std::string mSoundFile;
    bool mGabarit = false;
    bool mSdif = false;
    bool mEnvelopeMode = false;
    int mGabaritMode = 8;  // 8: none
    // Averaging over time segments (SDIF only).
    std::vector<AverageSegment> mSegments;
    bool mAveraging = false;
    double mTimeSum = 0.0;
    int mFrameCount = 0;
    std::vector<float> mAccumulator;  // (sum of squares, sum, maximum) per value pair
    int mAccumulatorCapacity = 0;
    // The averaged pairs of the segment being written, as a packed complex frame's pairs would
    // be read: the writer takes them instead of the input frame, which is never changed.
    std::vector<float> mAveraged;
    bool mAveragedFrame = false;
    int mAveragingExponent = 0;
    int mSdifElementType = 0x0004;  // 0x0008 with the precision letter 'd'
    std::string mCommandLine;
    bool mFrameInfo = true;  // the SDIF frame carries the window and frame sizes
    bool mFixedStream = false;
    int mStreamId = 0;
    bool mAlwaysRun = false;  // fct_run even without a bin column
    // SDIF form: this writer's share of the run's file, the data frame and the name-value table
    // (stream -3) that the last channel's writer adds to the file.
    SharedSdifOutput mSdifOut;
    Pelmar::SDIFFrame mSdifFrame;
    Pelmar::SDIFNameValueTable mNameValues;

private:
    void writeGabaritHeader();
    // Steps of run: one frame into the accumulator (true when the frame is taken or passed over),
    // and the segment's averaged pairs with their time.
    bool accumulate(const DataFrame& frame, double time);
    double averageSegment(const DataFrame& frame, double time);
    void writeFrameColumns(double time);
    void showProgress(const DataFrame& frame, double time);
};
