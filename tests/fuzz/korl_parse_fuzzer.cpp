/*
 * Parses each input as source text, then prints its syntax tree and that of a copy into a
 * discarding stream, so parser, copier and printer all walk whatever tree came out.
 */
#include <cstddef>
#include <cstdint>
#include <ostream>
#include <streambuf>
#include <string>

#include "korl/front/parse_program.hpp"

namespace {

// Swallows everything written to it.
class NullBuffer : public std::streambuf {
 protected:
  int overflow(int c) override { return c; }
  // Claims all n characters as written; a smaller count would put the stream in an error state and
  // later insertions would do nothing.
  std::streamsize xsputn(const char*, std::streamsize n) override { return n; }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string source(reinterpret_cast<const char*>(data), size);
  qvn::korl::test::ParsedProgram parsed = qvn::korl::test::parseProgram(source);
  NullBuffer buffer;
  std::ostream null(&buffer);
  qvn::korl::dumpSyntaxTree(parsed.root.get(), "", null);
  std::shared_ptr<qvn::korl::Expression> copy = qvn::korl::copyExpressionTree(parsed.root);
  qvn::korl::dumpSyntaxTree(copy.get(), "", null);
  return 0;
}
