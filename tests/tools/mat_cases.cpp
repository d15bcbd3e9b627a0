// Writes MAT files for the independent readers in tests/python/test_mat_*.py:
//   qvn_mat_cases elements <folder>
// Each file is the header and the fields of one 1 x 1 root struct, so every
// field becomes a variable of the file.

#include <cstdint>
#include <fstream>
#include <iostream>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "save/mat/mat_file_header.hpp"
#include "save/mat/mat_matrices.hpp"

namespace qvn {
namespace {

using Variables = std::vector<std::pair<std::string, MATElement>>;

void writeFile(const std::string& path, const Variables& variables) {
  std::vector<std::string> names;
  for (const auto& variable : variables) {
    names.push_back(variable.first);
  }
  MATStruct root("", 1, 1, names);
  for (std::size_t k = 0; k < variables.size(); ++k) {
    root.setField(0, 0, k, variables[k].second);
  }
  updateByteCounts(root);
  std::ofstream out(path, std::ios::binary);
  writeMATHeader(out);
  root.serializeTopLevel(out);
  if (!out.flush()) {
    throw std::runtime_error("cannot write '" + path + "'");
  }
}

template <class T>
MATElement row(std::uint32_t classCode, std::vector<T> values) {
  const std::size_t n = values.size();
  return std::make_shared<MATArray<T>>("", 1, n, classCode, std::move(values));
}

template <class T>
MATElement extremes(std::uint32_t classCode) {
  using limits = std::numeric_limits<T>;
  return row<T>(classCode, {limits::lowest(), T(0), T(1), limits::max()});
}

template <class T>
MATElement complexRow(std::uint32_t classCode, std::vector<T> re, std::vector<T> im) {
  const std::size_t n = re.size();
  return std::make_shared<MATArray<T>>("", 1, n, classCode, re, im);
}

MATElement structOf(std::uint64_t cols, const Variables& fields) {
  std::vector<std::string> names;
  for (const auto& field : fields) {
    names.push_back(field.first);
  }
  auto s = std::make_shared<MATStruct>("ignored", 1, cols, names);
  for (std::uint64_t col = 0; col < cols; ++col) {
    for (std::size_t k = 0; k < fields.size(); ++k) {
      s->setField(0, col, k, fields[k].second);
    }
  }
  return s;
}

void writeElements(const std::string& folder) {
  using limits = std::numeric_limits<double>;
  auto pair = std::make_shared<MATCell>("", 1, 2);
  pair->setCell(0, std::make_shared<MATArray<std::uint8_t>>("", std::uint8_t{7}));
  pair->setCell(1, std::make_shared<MATString>("", "cell text"));
  const MATElement inner = structOf(1, {{"value", row<double>(mat::mxDOUBLE_CLASS, {2.5})},
                                        {"label", std::make_shared<MATString>("", "in")}});
  writeFile(folder + "/elements.mat",
            {
                {"int8", extremes<std::int8_t>(mat::mxINT8_CLASS)},
                {"uint8", extremes<std::uint8_t>(mat::mxUINT8_CLASS)},
                {"int16", extremes<std::int16_t>(mat::mxINT16_CLASS)},
                {"uint16", extremes<std::uint16_t>(mat::mxUINT16_CLASS)},
                {"int32", extremes<std::int32_t>(mat::mxINT32_CLASS)},
                {"uint32", extremes<std::uint32_t>(mat::mxUINT32_CLASS)},
                {"int64", extremes<std::int64_t>(mat::mxINT64_CLASS)},
                {"uint64", extremes<std::uint64_t>(mat::mxUINT64_CLASS)},
                {"single", extremes<float>(mat::mxSINGLE_CLASS)},
                {"double", std::make_shared<MATArray<double>>(
                               "", 2, 3, mat::mxDOUBLE_CLASS,
                               std::vector<double>{limits::lowest(), -0.5, limits::denorm_min(),
                                                   limits::max(), limits::infinity(), 1e-300})},
                {"zeros", std::make_shared<MATArray<double>>("", 3, 1, mat::mxDOUBLE_CLASS,
                                                             std::vector<double>(3, 0.0))},
                {"scalar8", std::make_shared<MATArray<std::uint8_t>>("", std::uint8_t{255})},
                {"scalar32", std::make_shared<MATArray<std::uint32_t>>("", std::uint32_t{4000000000u})},
                {"yes", std::make_shared<MATLogicArray<bool>>("", true)},
                {"no", std::make_shared<MATLogicArray<bool>>("", false)},
                {"nocells", std::make_shared<MATCell>("", 0, 0)},
                {"pair", pair},
                {"nostruct", std::make_shared<MATStruct>("", 1, 0, std::vector<std::string>{"a", "b"})},
                {"nested", structOf(2, {{"inner", inner}, {"n", row<std::int16_t>(mat::mxINT16_CLASS, {-3})}})},
                {"text", std::make_shared<MATString>("", "\xC2\xB5m \xCE\xA9 \xE2\x82\xAC")},
                {"badtext", std::make_shared<MATString>("", "a\xFF" "b")},
                {"empty", makeEmptyMatrix()},
                {"chars8", std::make_shared<MATArray<std::int8_t>>("", 1, 2, mat::mxCHAR_CLASS,
                                                                   std::vector<std::int8_t>{'h', 'i'})},
            });
  writeFile(folder + "/complex.mat",
            {
                {"csingle", complexRow<float>(mat::mxSINGLE_CLASS, {1.5f, -2.0f}, {0.25f, 3.0f})},
                {"cdouble", complexRow<double>(mat::mxDOUBLE_CLASS, {1e300, 0.0}, {-1.0, 2.0})},
                {"czeroimag", complexRow<double>(mat::mxDOUBLE_CLASS, {1.0, 2.0}, {0.0, 0.0})},
            });
  writeFile(folder + "/beyond_bmp.mat",
            {{"emoji", std::make_shared<MATString>("", "a\xF0\x9F\x98\x80z")}});
}

}  // namespace
}  // namespace qvn

int main(int argc, char** argv) {
  if (argc != 3 || std::string(argv[1]) != "elements") {
    std::cerr << "usage: qvn_mat_cases elements <folder>\n";
    return 2;
  }
  try {
    qvn::writeElements(argv[2]);
  } catch (const std::exception& e) {
    std::cerr << "qvn_mat_cases: " << e.what() << "\n";
    return 1;
  }
  return 0;
}
