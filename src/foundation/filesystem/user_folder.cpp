/*
 * Works out per-user and per-application directories. qvFolder picks a base folder by kind,
 * creating the known ones below the home folder, and makeUserFolderPath only joins names onto such
 * a base without touching the disk; defaultSettingsDirectory chains the two. homeFolder supplies
 * the home when a caller gives none. temporaryFolder stands apart: it makes the folder if needed
 * and then checks what is really there before returning it.
 */
#include "foundation/filesystem/user_folder.hpp"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <utility>
#include <vector>

#include <boost/dll/runtime_symbol_info.hpp>
#include <boost/filesystem/operations.hpp>

#include "foundation/exception.hpp"
#include "foundation/filesystem/directories.hpp"

namespace qvn {
namespace {

struct KnownFolder {
  const char* below;
  const char* failure;
};

// Indexed by the kind given to qvFolder, so the order is fixed: 0 is data, 1 is settings.
constexpr KnownFolder kKnownFolders[] = {
    {"Documents",
     "Could not identify/create the user data directory or directory is not accessible."},
    {".config",
     "Could not identify/create the user setting directory or directory is not accessible."},
};

std::string knownFolder(const KnownFolder& known, const boost::filesystem::path& home) {
  const boost::filesystem::path base = home.empty() ? homeFolder() : home;
  if (!base.empty()) {
    const boost::filesystem::path folder = base / known.below;
    boost::system::error_code error;
    createDirectories(folder, error);
    if (!error && boost::filesystem::is_directory(folder, error)) {
      return folder.string();
    }
  }
  BOOST_THROW_EXCEPTION(Exception(known.failure));
}

std::string systemError(int error) { return std::strerror(error); }

}  // namespace

UserFolder::UserFolder(std::string applicationName)
    : applicationName_(std::move(applicationName)) {}

std::string UserFolder::qvFolder(int kind, const boost::filesystem::path& home) const {
  switch (kind) {
    case 0:
    case 1:
      return knownFolder(kKnownFolders[kind], home);
    case 2:
    case 3:
      // For a program at /opt/x/bin/app this gives /opt/x.
      return boost::dll::program_location().parent_path().parent_path().string();
    default:
      BOOST_THROW_EXCEPTION(std::runtime_error("Unknown directory type."));
  }
}

boost::filesystem::path UserFolder::makeUserFolderPath(const std::string& base,
                                                       const std::string& subPath) const {
  boost::filesystem::path path(base);
  // The comparison is by exact text, so "/data/" still gets the extra level.
  if (base != "/data" && base != "/settings") {
    path /= "Quorvane";
  }
  path /= "Orvion";
  path /= applicationName_;
  if (!subPath.empty()) {
    path /= subPath;
  }
  return path;
}

boost::filesystem::path homeFolder() {
  long hint = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  // sysconf gives -1 when it knows no limit, and even a positive value is only a first guess:
  // ERANGE doubles the buffer until it has reached 1 MiB.
  std::vector<char> buffer(hint > 0 ? static_cast<std::size_t>(hint) : 16384);
  passwd entry{};
  passwd* found = nullptr;
  int error = 0;
  while ((error = ::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found)) ==
             ERANGE &&
         buffer.size() < (1u << 20)) {
    buffer.resize(buffer.size() * 2);
  }
  if (error != 0 || found == nullptr || entry.pw_dir == nullptr) {
    return {};
  }
  // pw_dir points into buffer, so the path has to be built from it before buffer goes away.
  return entry.pw_dir;
}

std::string defaultSettingsDirectory(const boost::filesystem::path& home) {
  const UserFolder folder("WebServer");
  return folder.makeUserFolderPath(folder.qvFolder(1, home), "setting").string();
}

boost::filesystem::path temporaryFolder(const boost::filesystem::path& base) {
  const uid_t user = ::getuid();
  const boost::filesystem::path folder = base / ("Quorvane-" + std::to_string(user));
  const std::string name = folder.string();
  // A folder left by an earlier call is fine at this point; the checks further down decide whether
  // it may be used.
  if (::mkdir(name.c_str(), 0700) != 0 && errno != EEXIST) {
    BOOST_THROW_EXCEPTION(QVIOException("Could not create the temporary folder '" + name +
                                        "': " + systemError(errno)));
  }
  // Opened without following a link, so the checks below concern the folder itself.
  const int fd = ::open(name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    BOOST_THROW_EXCEPTION(QVIOException("The temporary folder '" + name +
                                        "' is not a directory: " + systemError(errno)));
  }
  struct stat status {};
  const int statResult = ::fstat(fd, &status);
  ::close(fd);
  if (statResult != 0 || status.st_uid != user) {
    BOOST_THROW_EXCEPTION(
        QVIOException("The temporary folder '" + name + "' belongs to another user"));
  }
  // Any group or other permission bit refuses the folder: 0755 & 077 is 055, while 0700 & 077 is
  // 0.
  if ((status.st_mode & 077) != 0) {
    BOOST_THROW_EXCEPTION(
        QVIOException("The temporary folder '" + name + "' is open to other users"));
  }
  return folder;
}

}  // namespace qvn
