/*
 * Turns a tree of MAT elements into text lines that can be compared as strings. describeVariables
 * lists the top-level names, then describe walks each variable depth first, adding a line for a
 * container before those of its children and extending the place string on the way down. Concrete
 * types are found by trying dynamic casts in turn. readAllElements supplies the variables from an
 * input.
 */
#pragma once

#include <cstdint>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "foundation/unicode.hpp"
#include "save/mat/mat_reader.hpp"

// Lines describing elements the reader built, in the form of
// tests/python/mat_readers.py: "place|class|RxC|values" (values as the
// hexadecimal bytes in column order, or in decimal for readable C++ tables),
// structs "place|struct|RxC|fields" with their values as place[i].field,
// cells "place|cell|RxC" with place{i}, text "place|char|<UTF-8>".

namespace qvn::test {

struct MatDescriber {
  // True prints values as bytes, which keeps every bit of a float, including the sign of zero;
  // false prints numbers and plain text.
  bool hexValues = true;
  std::vector<std::string> lines;

  // Relies on the fixed order of a matrix's children: 0 flags, 1 dimensions, 2 name and, in a
  // struct, 4 the field names. A missing child raises std::out_of_range and one of another type
  // std::bad_cast, so a badly built tree stops the test.
  static const MATDimension& dims(const MATBase& m) {
    return dynamic_cast<const MATDimension&>(*m.children.at(1));
  }
  static std::string shape(const MATBase& m) {
    return std::to_string(dims(m).rows) + "x" + std::to_string(dims(m).cols);
  }
  static std::string nameOf(const MATBase& m) {
    return dynamic_cast<const MATName&>(*m.children.at(2)).name;
  }

  // Hexadecimal bytes follow memory order without separators, so the uint16 value 258 gives "0201"
  // on a little-endian machine. Decimal values are joined by commas.
  template <class T>
  std::string values(const std::vector<T>& data) const {
    std::ostringstream out;
    if (hexValues) {
      static const char* digits = "0123456789abcdef";
      for (const T& v : data) {
        unsigned char bytes[sizeof(T)];
        std::memcpy(bytes, &v, sizeof(T));
        for (unsigned char b : bytes) {
          out << digits[b >> 4] << digits[b & 15];
        }
      }
      return out.str();
    }
    for (std::size_t i = 0; i < data.size(); ++i) {
      // The unary plus promotes 8-bit integers to int; without it the stream would print them as
      // characters.
      out << (i > 0 ? "," : "") << +data[i];
    }
    return out.str();
  }

  // Returns false and adds nothing if the element is not an array of T, which lets describe try
  // one type after another. The printed class follows T, not the class code in the flags; only the
  // logical flag replaces it. A complex array gets its imaginary values as one more field at the
  // end of the line.
  template <class T>
  bool array(const MATBase& m, const std::string& place, const char* cls) {
    const auto* a = dynamic_cast<const MATArray<T>*>(&m);
    if (a == nullptr) {
      return false;
    }
    const auto& flags = dynamic_cast<const MATFlags&>(*m.children.at(0));
    std::string line = place + "|" + (flags.logical ? "logical" : cls) +
                       (a->complex ? " complex" : "") + "|" + shape(m) + "|" + values(a->realData);
    if (a->complex) {
      line += "|" + values(a->imagData);
    }
    lines.push_back(line);
    return true;
  }

  // For bare data elements outside a matrix: they have no dimensions or name, so the line has the
  // tag's type name and the values but no shape.
  template <class T>
  bool numeric(const MATBase& m, const std::string& place) {
    const auto* n = dynamic_cast<const MATNumeric<T>*>(&m);
    if (n != nullptr) {
      lines.push_back(place + "|" + matTypeName(n->tag.type) + "|" + values(n->data));
    }
    return n != nullptr;
  }

  void describe(const MATElement& m, const std::string& place) {
    if (m == nullptr) {
      lines.push_back(place + "|none");
    } else if (const auto* s = dynamic_cast<const MATString*>(m.get())) {
      const std::u16string units(s->data.begin(), s->data.end());
      std::string text = utf16ToUtf8(units);
      // The hexadecimal form shows the UTF-8 bytes, not the stored 16-bit units: "ab" gives
      // "6162".
      if (hexValues) {
        text = values(std::vector<char>(text.begin(), text.end()));
      }
      lines.push_back(place + "|char|" + text);
    } else if (const auto* c = dynamic_cast<const MATCell*>(m.get())) {
      lines.push_back(place + "|cell|" + shape(*c));
      // Children before firstElement describe the cell itself. Subtracting it makes the printed
      // index start at 0.
      for (std::size_t i = c->firstElement; i < c->children.size(); ++i) {
        describe(c->children[i], place + "{" + std::to_string(i - c->firstElement) + "}");
      }
    } else if (const auto* st = dynamic_cast<const MATStruct*>(m.get())) {
      const auto& names = dynamic_cast<const MATFieldNames&>(*st->children.at(4)).names;
      std::string line = place + "|struct|" + shape(*st) + "|";
      for (std::size_t k = 0; k < names.size(); ++k) {
        line += (k > 0 ? "," : "") + names[k];
      }
      lines.push_back(line);
      for (std::size_t i = st->firstField; i < st->children.size(); ++i) {
        // All fields of one struct element lie together, then those of the next. With fields a and
        // b, slot 3 is element 3 / 2 = 1 and field 3 % 2 = 1, printed as "[1].b".
        const std::size_t slot = i - st->firstField;
        describe(st->children[i], place + "[" + std::to_string(slot / names.size()) + "]." +
                                      names[slot % names.size()]);
      }
    } else if (!(array<double>(*m, place, "double") || array<float>(*m, place, "single") ||
                 array<std::int8_t>(*m, place, "int8") || array<std::uint8_t>(*m, place, "uint8") ||
                 array<std::int16_t>(*m, place, "int16") ||
                 array<std::uint16_t>(*m, place, "uint16") ||
                 array<std::int32_t>(*m, place, "int32") ||
                 array<std::uint32_t>(*m, place, "uint32") ||
                 array<std::int64_t>(*m, place, "int64") ||
                 array<std::uint64_t>(*m, place, "uint64") || numeric<std::int8_t>(*m, place) ||
                 numeric<std::uint8_t>(*m, place) || numeric<std::int16_t>(*m, place) ||
                 numeric<std::uint16_t>(*m, place) || numeric<std::int32_t>(*m, place) ||
                 numeric<std::uint32_t>(*m, place) || numeric<float>(*m, place) ||
                 numeric<double>(*m, place) || numeric<std::int64_t>(*m, place) ||
                 numeric<std::uint64_t>(*m, place))) {
      // Reached only when no type matched; the chain above stops at the first match, which has
      // already added its line.
      lines.push_back(place + "|?");
    }
  }

  // Top-level variables: "vars|a,b" and each variable under its name.
  void describeVariables(const std::vector<MATElement>& variables) {
    // The names get a line of their own first, so a change in the order or number of variables
    // shows up before any values.
    std::string names = "vars|";
    for (std::size_t i = 0; i < variables.size(); ++i) {
      names += (i > 0 ? "," : "") + nameOf(*variables[i]);
    }
    lines.push_back(names);
    for (const MATElement& v : variables) {
      describe(v, nameOf(*v));
    }
  }
};

// Every element of the range, as a file's variables after its header.
inline std::vector<MATElement> readAllElements(MATInput& in) {
  std::vector<MATElement> elements;
  while (!in.atEnd()) {
    elements.push_back(readElement(in));
  }
  return elements;
}

}  // namespace qvn::test
