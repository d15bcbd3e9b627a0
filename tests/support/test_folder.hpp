#pragma once

#include <string>

#include <boost/filesystem/path.hpp>

namespace qvn::test {

// A private folder below the test's working directory (the build tree, never
// the home or temporary folder), removed with everything in it.
class TestFolder {
 public:
  TestFolder();
  ~TestFolder();
  TestFolder(const TestFolder&) = delete;
  TestFolder& operator=(const TestFolder&) = delete;

  const boost::filesystem::path& path() const { return path_; }
  // Writes the file below the folder and returns its path.
  boost::filesystem::path write(const std::string& name, const std::string& content) const;

 private:
  boost::filesystem::path path_;
};

std::string readFile(const boost::filesystem::path& path);

}  // namespace qvn::test
