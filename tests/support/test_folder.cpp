/*
 * Gives each test folder object a fresh directory under the current one and deletes the tree when
 * the object goes; files are written and read in binary mode, so their bytes stay unchanged.
 */
#include "support/test_folder.hpp"

#include <stdlib.h>

#include <fstream>
#include <sstream>
#include <stdexcept>

#include <boost/filesystem/operations.hpp>

namespace qvn::test {

TestFolder::TestFolder() {
  std::string name = (boost::filesystem::current_path() / "qvn-test-XXXXXX").string();
  // mkdtemp replaces the X's in the string's own buffer, so name holds the real folder afterwards.
  if (::mkdtemp(name.data()) == nullptr) {
    throw std::runtime_error("cannot make a test folder in '" + name + "'");
  }
  path_ = name;
}

TestFolder::~TestFolder() {
  // Taking the error code keeps a failed removal from throwing out of the destructor.
  boost::system::error_code ignored;
  boost::filesystem::remove_all(path_, ignored);
}

boost::filesystem::path TestFolder::write(const std::string& name,
                                          const std::string& content) const {
  const boost::filesystem::path file = path_ / name;
  std::ofstream(file.string(), std::ios::binary) << content;
  return file;
}

std::string readFile(const boost::filesystem::path& path) {
  std::ifstream in(path.string(), std::ios::binary);
  std::ostringstream content;
  content << in.rdbuf();
  return content.str();
}

}  // namespace qvn::test
