#pragma once

#include <cstddef>
#include <ctime>
#include <istream>
#include <string>
#include <string_view>

#include <boost/filesystem/path.hpp>

namespace qvn {

// A header text and a row text with placeholders ("${name}") that the ZView
// and SXM writers fill. `header` is every line of the template but the last,
// each with its line feed; `row` is the last line with a line feed.
struct SaveTemplate {
  std::string header;
  std::string row;
};

// Lines end at line feeds; a carriage return stays part of its line.
SaveTemplate readSaveTemplate(std::istream& in);
SaveTemplate parseSaveTemplate(const std::string& text);

// A template is a header and one row line (the default has 1,000 bytes); a
// larger file is no template.
constexpr std::size_t kMaxSaveTemplateBytes = std::size_t{1} << 20;

// The template stored at `path`; when no file is there, `defaultText` is
// written there first (logged at status severity). An existing file is never
// rewritten, so a user's edits are kept. Raises Exception naming the path
// when the default cannot be written or the file cannot be read or holds
// more than kMaxSaveTemplateBytes.
SaveTemplate loadSaveTemplate(const std::string& defaultText, const boost::filesystem::path& path,
                              bool binary);
void createDefaultSaveTemplate(const std::string& text, const boost::filesystem::path& path,
                               bool binary);

// Replaces every occurrence of `placeholder` in `text` by `value`; the
// search goes on after the inserted value.
void replacePlaceholder(std::string& text, std::string_view placeholder, std::string_view value);

// Local civil time of a time in whole seconds since 1970-01-01 UTC. Raises
// "could not convert calendar time to local time" when the C library fails.
std::tm localCalendarTime(std::time_t seconds);
// Fills "${year}" and, two digits each, "${month}", "${day}", "${hours}",
// "${minutes}" and "${seconds}".
void fillDatePlaceholders(std::string& text, const std::tm& time);

// The settings folder of the application "WebServer", under the user
// settings folder of `home` (the user's own when empty).
boost::filesystem::path saveTemplateFolder(const boost::filesystem::path& home = {});

}  // namespace qvn
