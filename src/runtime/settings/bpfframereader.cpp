/*
 * Holds the one process-wide opener that open_bpf_frame_reader calls; it starts as the SDIF
 * opener, and installing an empty function brings that one back.
 */
#include "runtime/settings/bpfframereader.h"

#include <utility>

#include "runtime/settings/bpf_sdif_reader.h"

namespace {

BPFReaderOpener& currentOpener() {
    static BPFReaderOpener opener = open_sdif_bpf_reader;
    return opener;
}

}  // namespace

BPFReaderOpener set_bpf_reader_opener(BPFReaderOpener opener) {
    BPFReaderOpener previous = std::move(currentOpener());
    currentOpener() = opener ? std::move(opener) : BPFReaderOpener(open_sdif_bpf_reader);
    return previous;
}

BPFReaderOpening open_bpf_frame_reader(const std::string& name) { return currentOpener()(name); }
