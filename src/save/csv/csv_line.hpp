#pragma once

#include <cstdint>
#include <locale>
#include <ostream>
#include <sstream>
#include <string>
#include <string_view>

#include <fmt/format.h>

namespace qvn {

// The line of a CSV file being written: each field goes into the stream as
// it comes, with the separator before it, so a line of a long wave costs no
// memory of its own. Numbers are formatted as the stream would format them
// in the line's locale: integers in decimal, reals in "%g" notation at the
// given precision (6 unless a column asks for more). In the "C" locale fmt
// produces the identical text much faster; other locales go through a
// stream with the locale imbued, which supplies the decimal mark and the
// digit grouping.
//
// A write the stream cannot take sets its badbit; the file's close reports
// it.
class CsvLine {
 public:
  // The stream must outlive the line; it may be opened and closed between
  // lines.
  explicit CsvLine(std::ostream& out);

  void setSeparator(std::string separator) { separator_ = std::move(separator); }
  const std::string& separator() const { return separator_; }
  // Throws std::runtime_error "bad locale name" for a name the runtime does
  // not know; the line keeps its locale then.
  void setLocale(const std::string& name);
  const std::string& localeName() const { return localeName_; }
  const std::locale& locale() const { return locale_; }

  void unsignedField(std::uint64_t value);
  void signedField(std::int64_t value);
  void realField(double value, int precision = 6);
  // A text as CSV readers expect it: in double quotes, inner quotes doubled,
  // when it holds the separator, a quote, a carriage return or a line feed;
  // as it stands otherwise.
  void textField(std::string_view text);
  // A column name or keyword, as it stands.
  void nameField(std::string_view name);
  // (real,imag): the comma inside is fixed whatever the separator.
  void complexField(double real, double imag);
  // `count` separators with nothing between them.
  void emptyFields(std::uint64_t count);

  // Ends the line with a line feed and starts the next one; returns the
  // bytes of the line.
  std::size_t endLine();

 private:
  void put(std::string_view text);
  void beginField();
  template <class T>
  void localeNumber(T value, int precision);
  template <class T>
  void integerField(T value);

  std::ostream& out_;
  std::size_t lineBytes_ = 0;
  // The text of one number on its way to the stream.
  fmt::memory_buffer number_;
  std::string separator_ = "; ";
  bool firstField_ = true;
  std::string localeName_ = "C";
  std::locale locale_ = std::locale::classic();
  bool classic_ = true;
  std::ostringstream numbers_;
};

}  // namespace qvn
