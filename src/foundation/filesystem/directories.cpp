/*
 * Creates directories through Boost.Filesystem and tests by a probe file whether they can be
 * written to. The error-code forms run the throwing ones and translate only filesystem_error, so
 * other exceptions pass through. makeDirectories creates first and probes afterwards.
 */
#include "foundation/filesystem/directories.hpp"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <sstream>

#include <boost/filesystem/operations.hpp>

#include "foundation/exception.hpp"

namespace qvn {

namespace {

// Clearing error first keeps a caller's old value from looking like a new failure. False with a
// clear error means that nothing had to be created.
template <class Make>
bool madeOrError(Make make, boost::system::error_code& error) {
  error.clear();
  try {
    return make();
  } catch (const boost::filesystem::filesystem_error& e) {
    error = e.code();
    return false;
  }
}

}  // namespace

// One level at a time: the library's create_directories makes missing
// parents through its noexcept form.
bool createDirectories(const boost::filesystem::path& path) {
  bool made = false;
  boost::filesystem::path level;
  // For "/a/b" level becomes "/", "/a" and "/a/b" in turn. Below a level just created the rest is
  // missing too, so made ends up telling whether the last one was created.
  for (const boost::filesystem::path& element : path) {
    level /= element;
    boost::system::error_code absent;
    // The error is dropped on purpose: if the level cannot be used, create_directory throws with
    // the reason.
    if (!boost::filesystem::is_directory(level, absent)) {
      made = boost::filesystem::create_directory(level);
    }
  }
  return made;
}

bool createDirectories(const boost::filesystem::path& path, boost::system::error_code& error) {
  return madeOrError([&] { return createDirectories(path); }, error);
}

bool createDirectory(const boost::filesystem::path& path, boost::system::error_code& error) {
  return madeOrError([&] { return boost::filesystem::create_directory(path); }, error);
}

bool makeDirectories(const boost::filesystem::path& path) {
  try {
    createDirectories(path);
  } catch (const boost::filesystem::filesystem_error& e) {
    BOOST_THROW_EXCEPTION(Exception(
        "Could not create directory '" + quotedPath(path) + "'. " + e.what(), result::fileError));
  }
  // A directory that already existed passes the step above without showing that files can be made
  // in it.
  if (!isDirectoryWritable(path)) {
    BOOST_THROW_EXCEPTION(
        Exception("Could not access directory '" + quotedPath(path) + "'.", result::fileError));
  }
  return true;
}

bool isDirectoryWritable(const boost::filesystem::path& directory) {
  // Info.txt only lends the probe its name; no file of that name is opened or needed.
  return canCreateFile(directory / "Info.txt");
}

bool canCreateFile(const boost::filesystem::path& path) {
  // mkostemp overwrites the six X in place, so probe must be a writable string and afterwards
  // holds the real name, which unlink needs.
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
