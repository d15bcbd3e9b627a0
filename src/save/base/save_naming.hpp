#pragma once

#include <cstdint>
#include <string>

namespace qvn {

// Names of save folders and files. A name first has its numeric character
// references decoded and is then XML-escaped, so that the folder and file
// names match what the structure descriptions say.

// name + "_" + index in at least three digits: "sweep_007", "sweep_1000".
std::string makeIndexedName(std::string name, std::uint64_t index);

// name + "_" + number in at least five digits + "." + extension: "a_00042.txt".
std::string makeSequenceFileName(std::string name, std::uint64_t number,
                                 const std::string& extension);

// A node path as a file name: no "/" at either end, the inner ones and every
// "." turned into "_": "/dev8/a.b" -> "dev8_a_b".
std::string makeFileStem(const std::string& nodePath);

// Texts of the grid settings of a chunk header, as header templates print
// them. Unknown codes give the default of each table.
const char* gridDirectionName(std::uint32_t direction);
const char* interpolationName(std::uint32_t gridMode);
const char* gridOperationName(std::uint32_t operation);

}  // namespace qvn
