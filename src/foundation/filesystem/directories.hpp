#pragma once

#include <string>

#include <boost/filesystem/path.hpp>
#include <boost/system/error_code.hpp>

namespace qvn {

// Creates the directory with its missing parents and checks that files can be
// created in it; returns true. Throws Exception (code fileError) naming the
// directory when either step fails.
bool makeDirectories(const boost::filesystem::path& path);

// As the path library's create_directories with an error code, but running
// out of memory throws std::bad_alloc: the library's error-code forms are
// noexcept and allocate (its create_directories makes parents through them),
// so there a failed allocation ends the process.
bool createDirectories(const boost::filesystem::path& path, boost::system::error_code& error);
// The throwing form: boost::filesystem::filesystem_error on failure.
bool createDirectories(const boost::filesystem::path& path);
// The same for create_directory.
bool createDirectory(const boost::filesystem::path& path, boost::system::error_code& error);

// Whether a file can be created in the directory.
bool isDirectoryWritable(const boost::filesystem::path& directory);

// Whether a file can be created beside path under a name made from it. The
// probe is a fresh file (exclusive create, never through a link) that is
// removed again; a file already at path is never opened, truncated or removed.
// Throws boost::filesystem::filesystem_error when the probe cannot be removed.
bool canCreateFile(const boost::filesystem::path& path);

// The path as the path library streams it: in double quotes, with '&' before
// every '"' and '&' inside.
std::string quotedPath(const boost::filesystem::path& path);

}  // namespace qvn
