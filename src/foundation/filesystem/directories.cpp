#include "foundation/filesystem/directories.hpp"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <sstream>

#include <boost/filesystem/operations.hpp>

#include "foundation/exception.hpp"

namespace qvn {

bool makeDirectories(const boost::filesystem::path& path) {
  try {
    boost::filesystem::create_directories(path);
  } catch (const boost::filesystem::filesystem_error& e) {
    BOOST_THROW_EXCEPTION(Exception(
        "Could not create directory '" + quotedPath(path) + "'. " + e.what(), result::fileError));
  }
  if (!isDirectoryWritable(path)) {
    BOOST_THROW_EXCEPTION(
        Exception("Could not access directory '" + quotedPath(path) + "'.", result::fileError));
  }
  return true;
}

bool isDirectoryWritable(const boost::filesystem::path& directory) {
  return canCreateFile(directory / "Info.txt");
}

bool canCreateFile(const boost::filesystem::path& path) {
  std::string probe = path.string() + ".XXXXXX";
  const int fd = ::mkostemp(probe.data(), O_CLOEXEC);
  if (fd < 0) {
    return false;
  }
  ::close(fd);
  if (::unlink(probe.c_str()) != 0) {
    throw boost::filesystem::filesystem_error(
        "Could not remove the probe file", boost::filesystem::path(probe),
        boost::system::error_code(errno, boost::system::system_category()));
  }
  return true;
}

std::string quotedPath(const boost::filesystem::path& path) {
  std::ostringstream out;
  out << path;
  return out.str();
}

}  // namespace qvn
