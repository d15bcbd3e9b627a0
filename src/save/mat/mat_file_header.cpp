/*
 * Writes the fixed 128-byte block that opens a MAT file, with its version word stored low byte
 * first.
 */
#include "save/mat/mat_file_header.hpp"

#include <array>
#include <ostream>

namespace qvn {

void writeMATHeader(std::ostream& out) {
  std::array<char, 128> header;
  header.fill(' ');
  matHeaderText.copy(header.data(), matHeaderText.size());
  header[124] = 0x00;
  header[125] = 0x01;
  header[126] = 'I';
  header[127] = 'M';
  out.write(header.data(), header.size());
}

}  // namespace qvn
