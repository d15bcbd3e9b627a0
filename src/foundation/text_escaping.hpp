#pragma once

#include <string>

namespace qvn {

// Makes a text safe as XML content in place: '<' and '>' become entities and
// every '&' that does not already start "&gt;", "&lt;", "&amp;", "&quot;" or
// a numeric reference ("&#65;", "&#x41;") becomes "&amp;". Quotes are kept.
void escapeXml(std::string& text);

// Replaces the numeric character references ("&#956;", "&#x3bc;") of a UTF-8
// text in place by the characters they stand for; a UTF-16 surrogate pair
// written as two adjacent references becomes one character. A reference that
// cannot stand for a character allowed in XML (a lone surrogate, a control
// character other than tab, newline and carriage return, U+FFFE, U+FFFF,
// anything above U+10FFFF) is kept as text with its '&' written "&amp;", so
// that escapeXml of the result is well-formed XML.
void decodeNumericCharacterReferences(std::string& text);

// Removes, in this order, every "../", "/", "..\", "\" and ":" from a file
// name in place, so that it names no other folder: "run:1/a" -> "run1a".
void sanitizeFileName(std::string& name);

// A file or folder name reaches the system as a C string, which ends at its
// first NUL: the name would be taken cut and name another file. Throws
// Exception (code invalidArgument) "<what> holds a NUL character after
// '<the text before it>'; it is refused, not cut." for such a name.
void refuseNulInName(const std::string& name, const std::string& what);

// The unit and message text with the few references these texts use (thin
// space, superscripts two and three, micro, ohm, minus, multiplication, '<',
// '>', '&', '+') replaced by plain ASCII, for log lines.
std::string htmlEntitiesToPlainText(const std::string& text);

}  // namespace qvn
