/*
 * Replaces a file by writing a temporary one beside it and renaming that over the target. The
 * calls run in a fixed order: construct, write once, commit. fd_ and committed_ record how far
 * this got, and from them the destructor knows what to close and remove.
 */
#include "foundation/filesystem/file_replacement.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <utility>

#include "foundation/exception.hpp"

namespace qvn {
namespace {

[[noreturn]] void writeFailure(const boost::filesystem::path& path, const std::string& reason) {
  BOOST_THROW_EXCEPTION(Exception("Unable to write to file " + path.string() +
                                      (reason.empty() ? "" : ": " + reason),
                                  result::fileError));
}

// For target a.txt in process 42 the first name tried is "a.txt.42.0.tmp". Returns -1 after 100
// taken names or on any other failure to open.
int createTemporary(const boost::filesystem::path& path, std::string& name) {
  struct stat existing {};
  const bool exists = ::stat(path.c_str(), &existing) == 0;
  if (exists && S_ISDIR(existing.st_mode)) {
    writeFailure(path, std::strerror(EISDIR));
  }
  for (int attempt = 0; attempt < 100; ++attempt) {
    name = path.string() + "." + std::to_string(::getpid()) + "." + std::to_string(attempt) +
           ".tmp";
    const int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd >= 0) {
      // The umask cuts the mode given to open, so an existing target's mode is set separately;
      // 07777 keeps the permission bits and drops the file type.
      if (exists && S_ISREG(existing.st_mode)) {
        ::fchmod(fd, existing.st_mode & 07777);
      }
      return fd;
    }
    // O_EXCL reports a name in use as EEXIST rather than opening that file; only then can another
    // number help.
    if (errno != EEXIST) {
      return -1;
    }
  }
  return -1;
}

// write may take fewer bytes than offered: if 6 of 10 go through, the next call sends 4 from
// offset 6. A call interrupted by a signal is repeated.
bool writeAll(int fd, const char* data, std::size_t size) {
  std::size_t done = 0;
  while (done < size) {
    const ssize_t written = ::write(fd, data + done, size - done);
    if (written < 0) {
      if (errno == EINTR) {
        continue;
      }
      return false;
    }
    done += static_cast<std::size_t>(written);
  }
  // Synced here, ahead of the rename, so the target's name does not come to point at data still
  // unwritten.
  return ::fsync(fd) == 0;
}

}  // namespace

FileReplacement::FileReplacement(boost::filesystem::path target) : target_(std::move(target)) {
  fd_ = createTemporary(target_, temporary_);
  if (fd_ < 0) {
    writeFailure(target_, "");
  }
}

FileReplacement::~FileReplacement() {
  if (fd_ >= 0) {
    ::close(fd_);
  }
  if (!committed_) {
    ::unlink(temporary_.c_str());
  }
}

void FileReplacement::write(const void* data, std::size_t size) {
  const bool written = writeAll(fd_, static_cast<const char*>(data), size);
  // Saved at once, because close may overwrite errno.
  const int writeError = errno;
  // fd_ becomes -1 even when close fails, so the destructor does not close a number that may by
  // then belong to another file.
  const bool closed = ::close(std::exchange(fd_, -1)) == 0;
  const int closeError = errno;
  if (!written || !closed) {
    writeFailure(target_, std::strerror(!written ? writeError : closeError));
  }
}

void FileReplacement::commit() {
  if (::rename(temporary_.c_str(), target_.c_str()) != 0) {
    writeFailure(target_, std::strerror(errno));
  }
  // Set only after the rename succeeded; after a failed one the destructor still removes the
  // temporary file.
  committed_ = true;
}

void replaceFileWithText(const boost::filesystem::path& path, const std::string& text,
                         const std::function<void()>& beforeRename) {
  FileReplacement replacement(path);
  replacement.write(text.data(), text.size());
  // If this throws, the destructor of replacement removes the temporary file and the target keeps
  // its old content.
  if (beforeRename) {
    beforeRename();
  }
  replacement.commit();
}

}  // namespace qvn
