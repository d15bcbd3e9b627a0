// Assembles the instruction records on standard input, one per line, and
// prints the machine words and the listing for tests/python/test_korl_assembler.py.
//
// A line is a mnemonic (or "label" for a label definition, "message" for a
// message record) followed by fields: lead=N, dest=R, acc=R, src=R, imm=N
// (each of lead and imm may repeat), label=NAME, comment=TEXT (the rest of
// the line). The argument is the listing's start address (default 0).
// Output: "words", one word per line in hexadecimal, "listing", the listing.
// An assembly error prints its text on standard output, the exception's text
// on standard error, and exits with 1.
#include <cstdlib>
#include <iostream>
#include <sstream>
#include <string>

#include "foundation/exception.hpp"
#include "korl/asm/awg_assembler.hpp"

namespace {

using qvn::korl::Assembler;

std::int32_t number(const std::string& text) {
  return static_cast<std::int32_t>(std::stoll(text, nullptr, 0));
}

Assembler parseRecord(const std::string& line) {
  std::istringstream in(line);
  std::string mnemonic;
  in >> mnemonic;
  Assembler record;
  if (mnemonic == "label") {
    record.opcode = qvn::korl::opcode::labelDefinition;
  } else if (mnemonic == "message") {
    record.opcode = qvn::korl::opcode::message;
  } else {
    record.opcode = qvn::korl::mnemonicTable().at(mnemonic);
  }
  std::string field;
  while (in >> field) {
    const auto equals = field.find('=');
    const std::string key = field.substr(0, equals);
    const std::string value = field.substr(equals + 1);
    if (key == "lead") record.leadValues.edit().push_back(number(value));
    if (key == "dest") record.destReg = number(value);
    if (key == "acc") record.accReg = number(value);
    if (key == "src") record.srcReg = number(value);
    if (key == "imm") record.immediates.push_back(number(value));
    if (key == "label") record.label = value;
    if (key == "comment") {
      std::string rest;
      std::getline(in, rest);
      record.comment = value + rest;
    }
  }
  return record;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<Assembler> records;
  std::string line;
  while (std::getline(std::cin, line)) {
    if (!line.empty()) records.push_back(parseRecord(line));
  }
  const auto constants = qvn::korl::getDeviceConstants(qvn::korl::AwgDeviceType::plxli);
  qvn::korl::AWGAssembler assembler(constants);
  try {
    assembler.assemble(records);
  } catch (const qvn::QVAWGCompilerException& e) {
    std::cerr << e.what() << "\n";
    return 1;
  }
  std::cout << "words\n" << std::hex;
  for (std::uint32_t word : assembler.words()) std::cout << word << "\n";
  std::cout << std::dec << "listing\n";
  assembler.printListing(argc > 1 ? static_cast<std::uint32_t>(std::stoul(argv[1], nullptr, 0)) : 0);
  return 0;
}
