/*
 * Scans documents for size and nesting before a parser sees them. The XML and JSON scans walk the
 * text in a loop with a depth counter, so their own stack use does not grow with the nesting, and
 * they judge no syntax beyond what counting needs. readBounded applies the size limit while
 * loading from a stream. Each refusal is thrown as an Exception.
 */
#include "foundation/input_bounds.hpp"

#include "foundation/exception.hpp"

namespace qvn {
namespace {

[[noreturn]] void tooDeep(const std::string& what, std::size_t maxDepth) {
  BOOST_THROW_EXCEPTION(Exception(what + " nests deeper than " + std::to_string(maxDepth) +
                                  " levels."));
}

// The position after the first occurrence of end at or after from; the text's
// end when there is none.
std::size_t after(std::string_view text, std::size_t from, std::string_view end) {
  const std::size_t at = text.find(end, from);
  return at == std::string_view::npos ? text.size() : at + end.size();
}

// The position after the '>' that ends a tag, skipping quoted values.
std::size_t afterTag(std::string_view text, std::size_t from, bool& selfClosing) {
  char quote = 0;
  for (std::size_t i = from; i < text.size(); ++i) {
    const char c = text[i];
    if (quote != 0) {
      quote = c == quote ? 0 : quote;
    } else if (c == '"' || c == '\'') {
      quote = c;
    } else if (c == '>') {
      // from lies past the '<', so i - 1 is a valid index. In "<a/>" the byte before '>' is the
      // slash; in "<a b='/'>" it is the closing quote, so that tag stays open.
      selfClosing = text[i - 1] == '/';
      return i + 1;
    }
  }
  selfClosing = false;
  return text.size();
}

// The position after a declaration such as <!DOCTYPE ...>, whose internal
// subset may hold '>' between brackets.
std::size_t afterDeclaration(std::string_view text, std::size_t from) {
  // In "<!DOCTYPE a [<!ELEMENT a ANY>]>" the first '>' comes at bracket count 1 and is passed
  // over; the last comes at 0 and ends the declaration.
  int brackets = 0;
  for (std::size_t i = from; i < text.size(); ++i) {
    if (text[i] == '[') {
      ++brackets;
    } else if (text[i] == ']') {
      --brackets;
    } else if (text[i] == '>' && brackets <= 0) {
      return i + 1;
    }
  }
  return text.size();
}

}  // namespace

void checkDocumentSize(std::size_t size, const std::string& what, std::size_t maxBytes) {
  if (size > maxBytes) {
    BOOST_THROW_EXCEPTION(Exception(what + " has " + std::to_string(size) +
                                    " bytes, more than the " + std::to_string(maxBytes) +
                                    " bytes allowed."));
  }
}

std::string readBounded(std::istream& in, const std::string& what, std::size_t maxBytes) {
  const std::istream::pos_type start = in.tellg();
  if (start != std::istream::pos_type(-1) && in.seekg(0, std::ios::end)) {
    const std::streamoff size = in.tellg() - start;
    in.seekg(start);
    if (size > 0) {
      checkDocumentSize(static_cast<std::size_t>(size), what, maxBytes);
    }
  }
  // A failed seek must not stop the read, so its fail bit is dropped; a bad bit is kept and ends
  // in the exception below.
  in.clear(in.rdstate() & std::ios::badbit);
  std::string text;
  char buffer[65536];
  // The last, short block sets the fail bit yet carries data, which gcount reveals: 150000 bytes
  // arrive as 65536, 65536 and 18928.
  while (!in.bad() && (in.read(buffer, sizeof buffer) || in.gcount() > 0)) {
    text.append(buffer, static_cast<std::size_t>(in.gcount()));
    checkDocumentSize(text.size(), what, maxBytes);
  }
  if (in.bad()) {
    BOOST_THROW_EXCEPTION(Exception(what + " could not be read."));
  }
  return text;
}

void checkXmlDepth(std::string_view text, const std::string& what, std::size_t maxDepth) {
  std::size_t depth = 0;
  std::size_t i = text.find('<');
  while (i < text.size()) {
    const std::string_view rest = text.substr(i);
    // The longer openings come first, since "<!--" and "<![CDATA[" also begin with "<!".
    if (rest.rfind("<!--", 0) == 0) {
      i = after(text, i + 4, "-->");
    } else if (rest.rfind("<![CDATA[", 0) == 0) {
      i = after(text, i + 9, "]]>");
    } else if (rest.rfind("<?", 0) == 0) {
      i = after(text, i + 2, "?>");
    } else if (rest.rfind("<!", 0) == 0) {
      i = afterDeclaration(text, i + 2);
    } else if (rest.rfind("</", 0) == 0) {
      // depth is unsigned, so a stray closing tag at 0 must not wrap it round to a huge value.
      depth -= depth > 0 ? 1 : 0;
      i = after(text, i + 2, ">");
    } else {
      bool selfClosing = false;
      i = afterTag(text, i + 1, selfClosing);
      if (!selfClosing && ++depth > maxDepth) {
        tooDeep(what, maxDepth);
      }
    }
    i = text.find('<', i);
  }
}

void checkJsonDepth(std::string_view text, const std::string& what, std::size_t maxDepth) {
  std::size_t depth = 0;
  bool inString = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (inString) {
      if (c == '\\') {
        // Skips the escaped character, so the quote in \" does not end the string.
        ++i;
      } else if (c == '"') {
        inString = false;
      }
    } else if (c == '"') {
      inString = true;
    } else if (c == '{' || c == '[') {
      if (++depth > maxDepth) {
        tooDeep(what, maxDepth);
      }
    } else if ((c == '}' || c == ']') && depth > 0) {
      --depth;
    }
  }
}

void checkXmlBounds(std::string_view text, const std::string& what) {
  // The size check costs nothing, so it spares an oversized text the scan.
  checkDocumentSize(text.size(), what);
  checkXmlDepth(text, what);
}

void checkJsonBounds(std::string_view text, const std::string& what) {
  checkDocumentSize(text.size(), what);
  checkJsonDepth(text, what);
}

}  // namespace qvn
