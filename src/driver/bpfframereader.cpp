/*
 * Keeps one opener for the whole program, created on first use, and sends each opening through it;
 * installing an empty opener brings back the default, which returns an empty result.
 */
#include "driver/bpfframereader.h"

#include <utility>

namespace {

BPFReaderOpening notSdif(const std::string&) { return {}; }

BPFReaderOpener& currentOpener() {
    static BPFReaderOpener opener = notSdif;
    return opener;
}

}  // namespace

BPFReaderOpener set_bpf_reader_opener(BPFReaderOpener opener) {
    BPFReaderOpener previous = std::move(currentOpener());
    currentOpener() = opener ? std::move(opener) : BPFReaderOpener(notSdif);
    return previous;
}

BPFReaderOpening open_bpf_frame_reader(const std::string& name) { return currentOpener()(name); }
