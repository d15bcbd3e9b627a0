#pragma once

#include <cstddef>
#include <functional>
#include <string>

#include <boost/filesystem/path.hpp>

namespace qvn {

// A file that replaces the one at its path only once it is whole: the bytes
// go to a fresh temporary file beside the target (made exclusively, with the
// target's permissions when it exists, else the usual ones under the umask),
// which commit renames over the target. Until then the target is as it was;
// a replacement destroyed before its commit removes its temporary file, so a
// failure leaves neither a cut file nor a stray one. Failures throw Exception
// (code fileError) "Unable to write to file <target>", followed by the
// system's reason once the temporary file exists. For one thread.
class FileReplacement {
 public:
  // Makes the temporary file; throws when none can be made there or the
  // target is a folder.
  explicit FileReplacement(boost::filesystem::path target);
  ~FileReplacement();
  FileReplacement(const FileReplacement&) = delete;
  FileReplacement& operator=(const FileReplacement&) = delete;

  // All the bytes, then synced and closed; called once.
  void write(const void* data, std::size_t size);
  // Renames the written file over the target.
  void commit();

 private:
  boost::filesystem::path target_;
  std::string temporary_;
  int fd_ = -1;
  bool committed_ = false;
};

// The text as the whole content of the file at path, through a
// FileReplacement; beforeRename (may be empty) runs once the text is written,
// so tests can fail the step there.
void replaceFileWithText(const boost::filesystem::path& path, const std::string& text,
                         const std::function<void()>& beforeRename = {});

}  // namespace qvn
