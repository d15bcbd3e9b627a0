/*
 * Exercises the limits applied to input before it is parsed: nesting depth for XML and JSON text,
 * and byte size for a document. A helper turns a check's exception into its message and a pass
 * into an empty string, so the depth tests compare strings. The last test takes the depth limit
 * through readXml with real files, one far over the bound and one exactly at it.
 */
#include "foundation/input_bounds.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include <boost/filesystem/operations.hpp>
#include <boost/property_tree/ptree.hpp>
#include <boost/property_tree/xml_parser.hpp>

#include "foundation/exception.hpp"
#include "foundation/filesystem/read_xml.hpp"

namespace qvn {
namespace {

// A depth of 2 with <e> and </e> gives <e><e></e></e>; a depth of 0 gives an empty string.
std::string nested(std::size_t depth, const std::string& open, const std::string& close) {
  std::string text;
  for (std::size_t i = 0; i < depth; ++i) text += open;
  for (std::size_t i = 0; i < depth; ++i) text += close;
  return text;
}

std::string errorOf(void (*check)(std::string_view, const std::string&, std::size_t),
                    const std::string& text, std::size_t maxDepth) {
  try {
    check(text, "doc", maxDepth);
  } catch (const Exception& e) {
    return e.what();
  }
  return "";
}

TEST(InputBoundsTest, XmlDepthCountsOnlyOpenElements) {
  // With bound 3, a self-closing d inside a, b and c passes, but <d></d> opens a fourth level and
  // is refused. In x='/>' the quoted characters do not close b, so it still counts. The cut-off
  // <a><b><c><d is refused even though its last tag never ends.
  struct Case {
    std::string text;
    bool refused;
  };
  // Bound 3: markup that opens nothing must not count, nor hide an element.
  const Case cases[] = {
      {"<a><b><c/></b></a>", false},
      {"<a><b><c></c></b></a>", false},
      {"<a><b><c><d/></c></b></a>", false},
      {"<a><b><c><d></d></c></b></a>", true},
      {"<?xml version=\"1.0\"?><!-- <x><y><z><w> --><a><b><c>t</c></b></a>", false},
      {"<a><![CDATA[<x><y><z>]]><b x='/>' y=\">\"><c><d/></c></b></a>", false},
      {"<a><b x='/>'><c><d></d></c></b></a>", true},
      {"<!DOCTYPE a [<!ELEMENT a (b)>]><a><b><c/></b></a>", false},
      {"<a><b></b><b></b><b><c></c></b></a>", false},
      {"<a><b><c><d", true},
  };
  for (const Case& c : cases) {
    const std::string error = errorOf(&checkXmlDepth, c.text, 3);
    EXPECT_EQ(!error.empty(), c.refused) << c.text << ": " << error;
    if (c.refused) {
      EXPECT_EQ(error, "doc nests deeper than 3 levels.");
    }
  }
}

TEST(InputBoundsTest, JsonDepthSkipsStrings) {
  // The braces, bracket and array outside the string make exactly 3 levels. The escaped quote must
  // not end the string, or the bracket after it would count as a fourth.
  EXPECT_EQ(errorOf(&checkJsonDepth, R"({"a":[{"b":"[[[[{{{{\"["}]})", 3), "");
  EXPECT_EQ(errorOf(&checkJsonDepth, R"({"a":[{"b":[1]}]})", 3), "doc nests deeper than 3 levels.");
  // Closing brackets give their level back: three siblings of depth 2 stay at 2 and do not add up
  // to 6.
  EXPECT_EQ(errorOf(&checkJsonDepth, "[[]][[]][[]]", 2), "");
}

TEST(InputBoundsTest, DocumentSizeNamesTheBound) {
  // The bound is inclusive, so 10 bytes of 10 pass and 11 are refused.
  EXPECT_NO_THROW(checkDocumentSize(10, "doc", 10));
  try {
    checkDocumentSize(11, "doc", 10);
    FAIL();
  } catch (const Exception& e) {
    EXPECT_STREQ(e.what(), "doc has 11 bytes, more than the 10 bytes allowed.");
  }
}

// A recursive XML parser overflowed the stack on such a file and killed the
// process; the file is refused before it is parsed.
TEST(InputBoundsTest, DeeplyNestedXmlFileIsRefusedNamingTheBound) {
  const auto path = boost::filesystem::temp_directory_path() /
                    boost::filesystem::unique_path("qvn-deep-%%%%%%.xml");
  {
    // The inner scope closes the stream, so the whole text is on disk before readXml opens the
    // file.
    std::ofstream out(path.string());
    out << "<?xml version=\"1.0\"?>" << nested(25000, "<e>", "</e>");
  }
  try {
    readXml(path, boost::property_tree::xml_parser::trim_whitespace);
    ADD_FAILURE() << "not refused";
  } catch (const Exception& e) {
    EXPECT_EQ(std::string(e.what()),
              "XML file '" + path.string() + "' nests deeper than 128 levels.");
  }
  {
    // Opening the same path again truncates the refused content. 128 levels is the deepest nesting
    // still accepted.
    std::ofstream out(path.string());
    out << nested(128, "<e>", "</e>");
  }
  EXPECT_EQ(readXml(path, 0).size(), 1u);
  boost::filesystem::remove(path);
}

}  // namespace
}  // namespace qvn
