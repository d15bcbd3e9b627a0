#pragma once

#include <cstddef>
#include <istream>
#include <string>
#include <string_view>

// Bounds on the XML and JSON documents the library reads from files, servers
// and callers. A hostile document can cost at most these: the parsers behind
// them recurse once per nesting level and hold the whole text in memory.
// Each check throws Exception naming the document and the bound before any
// parsing starts.

namespace qvn {

constexpr std::size_t kMaxDocumentBytes = std::size_t{64} << 20;
constexpr std::size_t kMaxDocumentDepth = 128;

// what names the document in the error ("XML file '/tmp/a.xml'").
void checkDocumentSize(std::size_t size, const std::string& what,
                       std::size_t maxBytes = kMaxDocumentBytes);

// Elements open at once, counted as an XML parser nests them: comments,
// CDATA sections, processing instructions, declarations and quoted attribute
// values open nothing.
void checkXmlDepth(std::string_view text, const std::string& what,
                   std::size_t maxDepth = kMaxDocumentDepth);

// Objects and arrays open at once, outside strings.
void checkJsonDepth(std::string_view text, const std::string& what,
                    std::size_t maxDepth = kMaxDocumentDepth);

// The rest of `in` as text, at most maxBytes of it: a stream that can tell
// its size is refused by it before a byte is read, and the read stops as soon
// as it passes the bound (a file may grow meanwhile). Refusals throw Exception
// as checkDocumentSize does; a failed read throws Exception "<what> could not
// be read.".
std::string readBounded(std::istream& in, const std::string& what, std::size_t maxBytes);

// Size and depth together.
void checkXmlBounds(std::string_view text, const std::string& what);
void checkJsonBounds(std::string_view text, const std::string& what);

}  // namespace qvn
