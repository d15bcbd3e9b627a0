#pragma once

#include <iosfwd>
#include <string_view>

namespace qvn {

// The text at the start of every MAT file the library writes.
constexpr std::string_view matHeaderText = "MATLAB 5.0 MAT-file, Created by doRUDI";

// Writes the 128-byte file header: the text padded with spaces, no subsystem
// data, version 0x0100 and the endian indicator "IM".
void writeMATHeader(std::ostream& out);

}  // namespace qvn
