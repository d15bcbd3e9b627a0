#pragma once

#include <string>

#include <boost/filesystem/path.hpp>

namespace qvn {

// Where the library keeps the data and settings of one application of the
// suite: <base>/Quorvane/Orvion/<application name>/...
class UserFolder {
 public:
  explicit UserFolder(std::string applicationName);

  // Kind 0, user data: <home>/Documents; kind 1, user settings:
  // <home>/.config; both created when missing. Kinds 2 and 3: the folder two
  // levels above the running program. An empty home means the user's own.
  // Other kinds throw std::runtime_error "Unknown directory type.".
  std::string qvFolder(int kind, const boost::filesystem::path& home = {}) const;

  // base / "Quorvane" / "Orvion" / application name / subPath; the maker level
  // is left out when base is exactly "/data" or "/settings", and an empty
  // subPath adds nothing.
  boost::filesystem::path makeUserFolderPath(const std::string& base,
                                             const std::string& subPath) const;

 private:
  std::string applicationName_;
};

// Where device settings files are kept by default: the user settings folder
// (below home; empty: the user's own) / Quorvane / Orvion / WebServer /
// setting. Only the user settings folder is created.
std::string defaultSettingsDirectory(const boost::filesystem::path& home = {});

// The user's home folder from the password database (no environment variable
// is read); empty when the database has no entry for the user.
boost::filesystem::path homeFolder();

// base / "Quorvane-<uid>", the user's private temporary folder, made with mode
// 0700 when missing. Throws QVIOException unless it is a directory (not a
// symbolic link) that the user owns and that is closed to everyone else.
boost::filesystem::path temporaryFolder(const boost::filesystem::path& base = "/tmp");

}  // namespace qvn
