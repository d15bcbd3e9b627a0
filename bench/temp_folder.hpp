#pragma once

#include <boost/filesystem/operations.hpp>

// A fresh folder in the system temporary folder, named after `pattern`
// ("%" becomes a random hexadecimal digit); the caller removes it.
inline boost::filesystem::path makeBenchFolder(const char* pattern) {
  auto made = boost::filesystem::temp_directory_path() / boost::filesystem::unique_path(pattern);
  boost::filesystem::create_directories(made);
  return made;
}
