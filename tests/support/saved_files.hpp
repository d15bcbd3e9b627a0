#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <thread>

#include <boost/filesystem/operations.hpp>
#include <boost/filesystem/path.hpp>

namespace qvn::test {

// The CSV files written below the folder into folders named after `name`;
// 0 while the save thread removes an entry under the walk (the caller looks again).
inline std::size_t csvFilesOf(const boost::filesystem::path& folder, const std::string& name) {
  std::size_t count = 0;
  try {
    for (const auto& entry : boost::filesystem::recursive_directory_iterator(folder)) {
      const std::string parent = entry.path().parent_path().filename().string();
      count += parent.rfind(name + "_", 0) == 0 && entry.path().extension() == ".csv" ? 1 : 0;
    }
  } catch (const boost::filesystem::filesystem_error&) {
    return 0;
  }
  return count;
}

// Whether a save thread wrote CSV files of that name within 10 s.
inline bool waitForCsv(const boost::filesystem::path& folder, const std::string& name) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (csvFilesOf(folder, name) == 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return csvFilesOf(folder, name) != 0;
}

}  // namespace qvn::test
