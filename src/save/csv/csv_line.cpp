/*
 * Formats the fields of one line and passes them to the stream's buffer as they come. The public
 * field methods call beginField for the separator and then put, which also adds up the bytes;
 * endLine returns that sum and makes the line ready for the next record. Numbers take the fmt path
 * or the numbers_ stream, depending on classic_, which setLocale keeps in step with locale_.
 */
#include "save/csv/csv_line.hpp"

#include <iomanip>
#include <stdexcept>

namespace qvn {

// A new string stream starts with the global locale, which the program may have changed, so the
// line's own is set explicitly.
CsvLine::CsvLine(std::ostream& out) : out_(out) { numbers_.imbue(locale_); }

void CsvLine::setLocale(const std::string& name) {
  if (name == localeName_) {
    return;
  }
  std::locale locale;
  try {
    locale = std::locale(name.c_str());
  } catch (const std::runtime_error&) {
    // The runtime's own text names an internal function, not the problem.
    throw std::runtime_error("bad locale name");
  }
  // Members change only after the locale has been built, so a throw leaves the old one whole.
  locale_ = locale;
  localeName_ = name;
  classic_ = (locale_ == std::locale::classic());
  numbers_.imbue(locale_);
}

// Straight into the stream's buffer: a sentry per field would cost more
// than the field. Once a write failed nothing more is tried, as the stream
// itself would: on a full disk every further field would cost a system call.
void CsvLine::put(std::string_view text) {
  lineBytes_ += text.size();
  if (!out_.good()) {
    return;
  }
  const auto size = static_cast<std::streamsize>(text.size());
  if (out_.rdbuf() == nullptr || out_.rdbuf()->sputn(text.data(), size) != size) {
    out_.setstate(std::ios::badbit);
  }
}

void CsvLine::beginField() {
  if (!firstField_) {
    put(separator_);
  }
  firstField_ = false;
}

template <class T>
void CsvLine::localeNumber(T value, int precision) {
  numbers_.str(std::string());
  numbers_ << std::setprecision(precision) << value;
  put(numbers_.str());
}

template <class T>
void CsvLine::integerField(T value) {
  beginField();
  if (classic_) {
    const fmt::format_int text(value);
    put(std::string_view(text.data(), text.size()));
  } else {
    localeNumber(value, 6);
  }
}

void CsvLine::unsignedField(std::uint64_t value) { integerField(value); }

void CsvLine::signedField(std::int64_t value) { integerField(value); }

void CsvLine::realField(double value, int precision) {
  beginField();
  if (classic_) {
    number_.clear();
    // At precision 6 the value 1234567 becomes "1.23457e+06"; at 14 it stays "1234567".
    fmt::format_to(std::back_inserter(number_), "{:.{}g}", value, precision);
    put(std::string_view(number_.data(), number_.size()));
  } else {
    localeNumber(value, precision);
  }
}

void CsvLine::textField(std::string_view text) {
  beginField();
  // Searching for an empty separator would succeed in every text, so it is excluded to avoid
  // quoting everything.
  const bool quote = text.find_first_of("\"\r\n") != std::string_view::npos ||
                     (!separator_.empty() && text.find(separator_) != std::string_view::npos);
  if (!quote) {
    put(text);
    return;
  }
  put("\"");
  for (std::size_t at = text.find('"'); at != std::string_view::npos; at = text.find('"')) {
    // Each piece ends with its quote and a second one follows: a"b is written as "a""b".
    put(text.substr(0, at + 1));
    put("\"");
    text.remove_prefix(at + 1);
  }
  put(text);
  put("\"");
}

void CsvLine::nameField(std::string_view name) {
  beginField();
  put(name);
}

void CsvLine::complexField(double real, double imag) {
  beginField();
  put("(");
  // Setting firstField_ keeps realField from putting the separator inside the parentheses;
  // realField clears it again, so the next column is separated normally.
  firstField_ = true;
  realField(real);
  put(",");
  firstField_ = true;
  realField(imag);
  put(")");
}

void CsvLine::emptyFields(std::uint64_t count) {
  for (std::uint64_t i = 0; i < count; ++i) {
    put(separator_);
  }
  firstField_ = false;
}

std::size_t CsvLine::endLine() {
  put("\n");
  // The size includes the line feed: "1; 2" counts as 5 bytes.
  const std::size_t size = lineBytes_;
  lineBytes_ = 0;
  firstField_ = true;
  return size;
}

}  // namespace qvn
