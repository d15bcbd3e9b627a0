#pragma once

// One compile as the facade runs it, reduced to text: the messages, the
// exception and the command listing before the back end. Shared by the case
// runner and the probe program.

#include <cctype>
#include <fstream>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <boost/exception/get_error_info.hpp>

#include "korl/common/compiler_exceptions.hpp"
#include "korl/common/device_constants.hpp"
#include "korl/eval/compiler.hpp"
#include "korl/waves/wavetable.hpp"

namespace qvn::korl::test {

inline AwgDeviceType deviceTypeNamed(const std::string& name) {
  for (std::uint32_t bit = 1; bit <= 32; bit <<= 1) {
    const auto type = static_cast<AwgDeviceType>(bit);
    if (deviceTypeToString(type) == name) return type;
  }
  throw std::invalid_argument("unknown device type '" + name + "'");
}

inline std::string messageKindName(std::int32_t kind) {
  switch (kind) {
    case message_kind::error: return "error";
    case message_kind::warning: return "warning";
    default: return "info";
  }
}

// "<kind> <line>: <text>".
inline std::string messageLine(const CompilerMessage& m) {
  return messageKindName(m.kind) + " " + std::to_string(m.line) + ": " + m.text;
}

inline std::string trimRight(std::string s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.pop_back();
  return s;
}

// Listing lines with tabs as single blanks and no trailing blanks.
inline std::vector<std::string> listingLines(const std::string& listing) {
  std::vector<std::string> lines;
  std::istringstream in(listing);
  for (std::string line; std::getline(in, line);) {
    for (char& c : line) {
      if (c == '\t') c = ' ';
    }
    lines.push_back(trimRight(line));
  }
  return lines;
}

struct CompileRun {
  bool accepted = false;
  std::string exception;
  // Whether the refusal carries the file and line it was thrown at.
  bool thrownWithLocation = false;
  std::vector<std::string> messages;
  // The program's commands between the start placeholder and the end
  // sequence, placeholders shown.
  std::vector<std::string> listing;
  std::vector<Assembler> instructions;
  // The flow graph as the image's timing section holds it; empty without
  // timing analysis.
  std::string timingJson;
};

struct CompileSetup {
  AwgDeviceType device = awg_device_type::plxli;
  bool lineComments = false;
  bool timingAnalysis = false;
  std::uint64_t coreNumber = 0;
  std::uint64_t maxUnrollIterations = AWGCompilerConfig().maxUnrollIterations;
};

inline CompileRun runCompile(const CompileSetup& setup, const std::string& program) {
  AWGCompilerConfig config;
  config.deviceType = setup.device;
  config.sourceLineComments = setup.lineComments;
  config.timingAnalysis = setup.timingAnalysis;
  config.coreNumber = setup.coreNumber;
  config.maxUnrollIterations = setup.maxUnrollIterations;
  const DeviceConstants constants = getDeviceConstants(setup.device);
  auto wavetable = std::make_shared<Wavetable>(constants, 0, 0, L"");
  Compiler compiler(config, constants, wavetable);
  CompileRun run;
  compiler.onFramedCommands = [&](const Compiler::Commands& framed) {
    // Label and start placeholder in front, wwvf, nop and end behind.
    if (framed.size() < 5) return;
    const Compiler::Commands body(framed.begin() + 2, framed.end() - 3);
    std::ostringstream out;
    compiler.printCommandListing(body, true, out);
    run.listing = listingLines(out.str());
  };
  try {
    run.instructions = compiler.compile(program);
    run.accepted = true;
  } catch (const CompilerException& e) {
    run.exception = e.what();
    const auto* located = dynamic_cast<const boost::exception*>(&e);
    run.thrownWithLocation =
        located != nullptr && boost::get_error_info<boost::throw_line>(*located) != nullptr;
  }
  for (const CompilerMessage& m : compiler.getMessages()) run.messages.push_back(messageLine(m));
  run.timingJson = compiler.getTimingJson();
  return run;
}

// A case file holds cases like this one (text after "#" in the first
// column is a comment outside programs):
//
//   === name of the case
//   device PLXLI                       (optional, PLXLI by default)
//   option lineComments                (or timingAnalysis, or coreNumber <n>
//                                       with one core, or unrollLimit <n>;
//                                       optional)
//   accept                             (or: reject <CompilerException text>)
//   --- program
//   var a = 1;
//   --- messages                       (optional: none expected when absent)
//   warning 2: text
//   --- listing                        (optional: compared only when present)
//     1 (  3): addi R1, R0, 1
struct CompileCase {
  std::string file;
  std::string name;
  std::int32_t firstLine = 0;
  CompileSetup setup;
  bool accept = true;
  std::string exception;
  std::string program;
  std::vector<std::string> messages;
  bool checkListing = false;
  std::vector<std::string> listing;
};

inline std::vector<CompileCase> readCaseFile(const std::string& path) {
  std::ifstream in(path);
  if (!in) throw std::runtime_error("cannot read case file '" + path + "'");
  std::vector<CompileCase> cases;
  std::string section;
  std::int32_t number = 0;
  auto fail = [&](const std::string& why) {
    throw std::runtime_error(path + ":" + std::to_string(number) + ": " + why);
  };
  for (std::string raw; std::getline(in, raw);) {
    ++number;
    if (!raw.empty() && raw.back() == '\r') raw.pop_back();
    if (raw.rfind("===", 0) == 0) {
      CompileCase c;
      c.file = path;
      c.name = trimRight(raw.substr(3));
      c.name.erase(0, c.name.find_first_not_of(' '));
      c.firstLine = number;
      cases.push_back(c);
      section = "head";
      continue;
    }
    if (section.empty() || section == "head") {
      const std::string line = trimRight(raw);
      if (line.empty() || line[0] == '#') continue;
      if (cases.empty()) fail("text before the first '===' line");
      CompileCase& c = cases.back();
      if (line.rfind("--- ", 0) == 0) {
        section = line.substr(4);
        if (section != "program" && section != "messages" && section != "listing") {
          fail("unknown section '" + section + "'");
        }
        if (section == "listing") c.checkListing = true;
        continue;
      }
      const std::string word = line.substr(0, line.find(' '));
      const std::string rest = line.size() > word.size() ? line.substr(word.size() + 1) : "";
      if (word == "device") {
        c.setup.device = deviceTypeNamed(rest);
      } else if (word == "option" && rest == "lineComments") {
        c.setup.lineComments = true;
      } else if (word == "option" && rest == "timingAnalysis") {
        c.setup.timingAnalysis = true;
      } else if (word == "option" && rest.rfind("coreNumber ", 0) == 0) {
        c.setup.coreNumber = std::stoull(rest.substr(11));
      } else if (word == "option" && rest.rfind("unrollLimit ", 0) == 0) {
        c.setup.maxUnrollIterations = std::stoull(rest.substr(12));
      } else if (word == "accept") {
        c.accept = true;
      } else if (word == "reject") {
        c.accept = false;
        c.exception = rest;
      } else {
        fail("unknown line '" + line + "'");
      }
      continue;
    }
    CompileCase& c = cases.back();
    if (raw.rfind("--- ", 0) == 0) {
      section = trimRight(raw.substr(4));
      if (section != "program" && section != "messages" && section != "listing") {
        fail("unknown section '" + section + "'");
      }
      if (section == "listing") c.checkListing = true;
    } else if (section == "program") {
      c.program += raw + "\n";
    } else if (section == "messages") {
      if (!trimRight(raw).empty()) c.messages.push_back(trimRight(raw));
    } else if (!trimRight(raw).empty()) {
      c.listing.push_back(trimRight(raw));
    }
  }
  return cases;
}

}  // namespace qvn::korl::test
