#include "save/csv/csv_line.hpp"

#include <iomanip>
#include <stdexcept>

namespace qvn {

CsvLine::CsvLine() { numbers_.imbue(locale_); }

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
  locale_ = locale;
  localeName_ = name;
  classic_ = (locale_ == std::locale::classic());
  numbers_.imbue(locale_);
}

void CsvLine::beginField() {
  if (!firstField_) {
    buffer_.append(separator_);
  }
  firstField_ = false;
}

template <class T>
void CsvLine::localeNumber(T value, int precision) {
  numbers_.str(std::string());
  numbers_ << std::setprecision(precision) << value;
  const std::string text = numbers_.str();
  buffer_.append(text);
}

template <class T>
void CsvLine::integerField(T value) {
  beginField();
  if (classic_) {
    fmt::format_to(std::back_inserter(buffer_), "{}", value);
  } else {
    localeNumber(value, 6);
  }
}

void CsvLine::unsignedField(std::uint64_t value) { integerField(value); }

void CsvLine::signedField(std::int64_t value) { integerField(value); }

void CsvLine::realField(double value, int precision) {
  beginField();
  if (classic_) {
    fmt::format_to(std::back_inserter(buffer_), "{:.{}g}", value, precision);
  } else {
    localeNumber(value, precision);
  }
}

void CsvLine::textField(std::string_view text) {
  beginField();
  const bool quote = text.find_first_of("\"\r\n") != std::string_view::npos ||
                     (!separator_.empty() && text.find(separator_) != std::string_view::npos);
  if (!quote) {
    buffer_.append(text);
    return;
  }
  buffer_.push_back('"');
  for (const char c : text) {
    if (c == '"') {
      buffer_.push_back('"');
    }
    buffer_.push_back(c);
  }
  buffer_.push_back('"');
}

void CsvLine::nameField(std::string_view name) {
  beginField();
  buffer_.append(name);
}

void CsvLine::complexField(double real, double imag) {
  beginField();
  buffer_.push_back('(');
  firstField_ = true;
  realField(real);
  buffer_.push_back(',');
  firstField_ = true;
  realField(imag);
  buffer_.push_back(')');
}

void CsvLine::emptyFields(std::uint64_t count) {
  for (std::uint64_t i = 0; i < count; ++i) {
    buffer_.append(separator_);
  }
  firstField_ = false;
}

std::size_t CsvLine::writeLineTo(std::ostream& out) {
  buffer_.push_back('\n');
  const std::size_t size = buffer_.size();
  out.write(buffer_.data(), static_cast<std::streamsize>(size));
  buffer_.clear();
  firstField_ = true;
  return size;
}

}  // namespace qvn
