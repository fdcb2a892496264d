// What the stored-analysis channel's construction, file readers and steps share.
#pragma once

#include <memory>
#include <string>

#include "PELMAR_SDIF/pelmar/sdifentity.h"
#include "modules/idata/icanal_report.h"

namespace ica_data_detail {

using icanal_detail::fatal_key;

// Largest values a stored file may give before anything is sized by them.
inline constexpr int kMaxChannels = 1024;
inline constexpr int kMaxFftSize = 1 << 20;
inline constexpr int kMaxBins = (1 << 19) + 1;
inline constexpr int kMaxHeaderText = 4096;

// The file opened as SDIF (the name may carry a selection), or null when it is no SDIF file.
std::unique_ptr<Pelmar::SDIFEntity> open_as_sdif(const std::string& name);

[[noreturn]] inline void bad_header(const std::string& name) { fatal_key("ica-data:badheader", name.c_str()); }

}  // namespace ica_data_detail
