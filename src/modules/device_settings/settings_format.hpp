#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "qvn/qv_types.h"

// How node values become the texts of a device settings file and how those
// texts are read back. The writer and the reader of the file share these;
// neither touches the file itself here.

namespace qvn {

// The layout of a settings file, written as the root's "format" attribute.
enum class SettingsFormat : int { current = 6 };

// A scalar leaf's text: 17 significant digits, general notation (0.1 gives
// 0.10000000000000001, 3 gives 3, NaN gives nan).
std::string formatSettingsScalar(double value);

// A scalar leaf's value: a number read in the classic locale with only white
// space after it; NaN for any other text.
double readSettingsScalar(const std::string& text);

// The number a scalar or complex-part text stands for, as readSettingsScalar
// reads it, and also the infinities and NaN the writer gives ("inf", "-inf",
// "nan", "-nan"; "infinity" too, in any case, as complex vector parts take
// them). Nothing for any other text.
std::optional<double> parseSettingsDouble(const std::string& text);

// Whether the element type code has a text form in settings files (0 to 8).
bool isSettingsVectorType(std::int64_t elementType);

// The "vectortype" attribute: the type's name, but the code "6" for asciiz.
std::string vectorTypeAttribute(std::uint32_t elementType);

// The element type an attribute text names: a decimal integer (white space
// around it allowed), else a type name (Exception for an unknown one).
std::int64_t parseVectorTypeAttribute(const std::string& text);

// A vector's element text; the bytes are taken as whole elements of the
// type's width. Integers in decimal, floating elements in the shortest text
// that reads back to the same value, complex elements as "real|imaginary",
// all joined by ","; asciiz: the bytes up to the first NUL. Throws as
// elementTypeError for codes outside 0 to 8.
std::string vectorToSettingsText(std::uint32_t elementType, const std::uint8_t* data,
                                 std::size_t byteCount);

// The bytes of the vector an element text stands for. Pieces between ","
// (empty ones dropped) convert as the standard numeric conversions do: the
// codes 0 to 2 as unsigned 32-bit numbers kept to the element's width, 3 as
// unsigned 64-bit, 4 and 5 as float and double; complex parts convert whole.
// Asciiz gives the text's bytes and one NUL. Throws std::invalid_argument or
// std::out_of_range for a piece that does not convert, boost::bad_lexical_cast
// for a complex part, Exception for a complex element without "|", and as
// elementTypeError for codes outside 0 to 8.
std::vector<std::uint8_t> settingsTextToVector(std::uint32_t elementType, const std::string& text);

// Why the text cannot stand in an XML 1.0 document (invalid UTF-8, or a
// character XML does not allow such as a control character); empty when it
// can.
std::string xmlTextProblem(const std::string& text);

// Whether a reader that trims white space would read the text differently:
// white space at an end, or white space other than single spaces inside.
bool changedByTrimmingReader(const std::string& text);

}  // namespace qvn
