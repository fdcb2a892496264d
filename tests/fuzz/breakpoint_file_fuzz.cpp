// Break-point files: the text reader of the break-point tables, the file library (text and
// binary pairs), a time-varying parameter read from the file, and the multi-stream curve of
// "-F0" (SDIF or text), read to its end.
#include <exception>

#include "fuzz_support.h"
#include "runtime/krverror.h"
#include "runtime/settings/bpflib.h"
#include "runtime/settings/brkpoint.h"
#include "runtime/settings/paramhandler.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    krvfuzz::InputFile file(data, size);
    try {
        BPF table;
        table.readTextFile(file.path());
        table.valueAt(0.5, false);
    } catch (const std::exception&) {  // refused with a message, as the program refuses it
    }
    try {
        if (bpf_curve* curve = bpf_read_file(file.path(), nullptr, -1)) {
            if (bpf_size(curve) > 0) bpf_value_at(curve, 0.5f);
            bpf_free(curve);
        }
    } catch (const std::exception&) {  // an SDIF error passes through the file library
    }
    try {
        norvix::Vector<double> slots;
        ParameterHandler parameter;
        if (parameter.initParamStrict(std::string(file.path()), slots, -1, 1.0f)) {
            for (double t : {-1.0, 0.0, 0.25, 1.0, 1e9}) parameter.getValue(t, slots);
        }
    } catch (const std::exception&) {  // refused with a message, as the program refuses it
    }
    try {
        MBPF curve;
        curve.nanAsZero = curve.zeroMode = true;
        curve.init(file.path());
        curve.selectStream(1);
        for (double t : {0.0, 0.5, 1e9}) curve.getValueById(1, t);
        curve.getMaxInRange(0, 0.1, 0.2);
    } catch (const std::exception&) {  // refused with a message, as the program refuses it
    }
    return 0;
}
