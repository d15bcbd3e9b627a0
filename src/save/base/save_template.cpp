/*
 * Turns a stored text template into a header part and a row part, and fills its placeholders.
 * Loading goes from the file, which is first created from the default text when absent, through a
 * size-bounded read to the line splitter. The placeholder and date helpers work in place on text
 * the caller owns. Nothing is kept between calls, so each load sees the file as it is on disk
 * then.
 */
#include "save/base/save_template.hpp"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <vector>

#include <fmt/format.h>

#include <boost/filesystem/operations.hpp>

#include "foundation/exception.hpp"
#include "foundation/filesystem/directories.hpp"
#include "foundation/filesystem/user_folder.hpp"
#include "foundation/input_bounds.hpp"
#include "foundation/logging/log_record.hpp"

namespace qvn {

// "a\nb\nc" gives the header "a\nb\n" and the row "c\n". A final line feed starts no further line,
// so "a\nb\nc\n" gives the same.
SaveTemplate readSaveTemplate(std::istream& in) {
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) {
    lines.push_back(std::move(line));
  }
  SaveTemplate result;
  // Empty input leaves both parts empty; back() below needs at least one line.
  if (lines.empty()) {
    return result;
  }
  result.row = lines.back() + "\n";
  lines.pop_back();
  for (const auto& line : lines) {
    result.header += line;
    result.header += '\n';
  }
  return result;
}

SaveTemplate parseSaveTemplate(const std::string& text) {
  std::istringstream in(text);
  return readSaveTemplate(in);
}

SaveTemplate loadSaveTemplate(const std::string& defaultText, const boost::filesystem::path& path,
                              bool binary) {
  boost::system::error_code error;
  if (!boost::filesystem::exists(path, error)) {
    logging::LogRecord(logging::Severity::status)
        << "Creating default save template in " << path.string();
    createDefaultSaveTemplate(defaultText, path, binary);
  }
  std::ifstream in(path.string());
  // Opening a directory for reading can succeed on Linux, so an open stream alone does not prove
  // that a file is there.
  if (!in.is_open() || boost::filesystem::is_directory(path, error)) {
    BOOST_THROW_EXCEPTION(Exception("Could not read save template '" + path.string() + "'.",
                                    result::fileError));
  }
  return parseSaveTemplate(
      readBounded(in, "Save template '" + path.string() + "'", kMaxSaveTemplateBytes));
}

// Written whole under a name of its own, then linked to `path`: a save that
// runs at the same time (another module) finds either no template or the
// whole one, never a cut one, and a template made meanwhile is kept.
void createDefaultSaveTemplate(const std::string& text, const boost::filesystem::path& path,
                               bool binary) {
  // A bare file name has an empty parent, and then there is no folder to make.
  const auto parent = path.parent_path();
  boost::system::error_code error;
  if (!parent.empty() && !boost::filesystem::exists(parent, error)) {
    makeDirectories(parent);
  }
  // mkostemp overwrites the six X in place, so draft then holds the real name. It lies beside the
  // target because a hard link cannot cross file systems.
  std::string draft = path.string() + ".XXXXXX";
  const int fd = ::mkostemp(draft.data(), O_CLOEXEC);
  if (fd < 0) {
    BOOST_THROW_EXCEPTION(Exception("Could not create default save template " + path.string()));
  }
  ::close(fd);
  std::ofstream out(draft, binary ? std::ios::out | std::ios::binary : std::ios::out);
  out << text;
  // Closing flushes the buffer, so a full disk shows in fail() before the link is made.
  out.close();
  // Unlike a rename, link never replaces an existing file. EEXIST means that another save made the
  // template first, which counts as success.
  const bool written =
      !out.fail() && (::link(draft.c_str(), path.c_str()) == 0 || errno == EEXIST);
  // Removes only the draft's name; after a successful link the content lives on under the target
  // path.
  boost::filesystem::remove(draft, error);
  if (!written) {
    BOOST_THROW_EXCEPTION(Exception("Could not write file '" + path.string() + "'.",
                                    result::fileError));
  }
}

void replacePlaceholder(std::string& text, std::string_view placeholder, std::string_view value) {
  // Going on behind the inserted value keeps a value that itself contains the placeholder from
  // being replaced without end.
  for (auto at = text.find(placeholder); at != std::string::npos;
       at = text.find(placeholder, at + value.size())) {
    text.replace(at, placeholder.size(), value);
  }
}

std::tm localCalendarTime(std::time_t seconds) {
  std::tm local{};
  if (localtime_r(&seconds, &local) == nullptr) {
    BOOST_THROW_EXCEPTION(std::runtime_error("could not convert calendar time to local time"));
  }
  return local;
}

void fillDatePlaceholders(std::string& text, const std::tm& time) {
  // tm_year counts from 1900 and tm_mon from 0, so 124 and 0 become "2024" and "01".
  replacePlaceholder(text, "${year}", fmt::format("{}", time.tm_year + 1900));
  replacePlaceholder(text, "${month}", fmt::format("{:02d}", time.tm_mon + 1));
  replacePlaceholder(text, "${day}", fmt::format("{:02d}", time.tm_mday));
  replacePlaceholder(text, "${hours}", fmt::format("{:02d}", time.tm_hour));
  replacePlaceholder(text, "${minutes}", fmt::format("{:02d}", time.tm_min));
  replacePlaceholder(text, "${seconds}", fmt::format("{:02d}", time.tm_sec));
}

boost::filesystem::path saveTemplateFolder(const boost::filesystem::path& home) {
  const UserFolder folder("WebServer");
  return folder.makeUserFolderPath(folder.qvFolder(1, home), "");
}

}  // namespace qvn
