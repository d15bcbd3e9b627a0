#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "korl/asm/asm_commands.hpp"
#include "korl/backend/prefetch.hpp"
#include "korl/common/awg_compiler_config.hpp"
#include "korl/scope/resources.hpp"

namespace qvn::korl::testing {

// The text of the exception of type E that call throws; "no exception".
template <typename E>
std::string failureText(const std::function<void()>& call) {
  try {
    call();
  } catch (const E& e) {
    return e.what();
  }
  return "no exception";
}

// The chain from node: plays by waveform name ("zero" without one), loads
// as "L" and the name ("root" without one), tables as "T" and the name,
// setvars as "s<register>", alternatives in [ | ] ("_" for an empty entry),
// bodies in { }, other kinds as "t<type>".
inline std::string shape(const std::shared_ptr<Node>& start) {
  std::string text;
  for (const Node* node = start.get(); node; node = node->next.get()) {
    if (!text.empty()) text += ' ';
    const std::string name = node->waveform ? node->waveform->name : "";
    switch (node->type) {
      case node_type::play:
        text += node->waveform ? name : "zero";
        break;
      case node_type::load:
        text += node->waveform ? "L" + name : "root";
        break;
      case node_type::table:
        text += "T" + name;
        break;
      case node_type::setvar:
        text += "s" + std::to_string(node->indexRegister);
        break;
      case node_type::branch: {
        text += '[';
        for (std::size_t i = 0; i < node->branches.size(); ++i) {
          text += (i ? " | " : "") + (node->branches[i] ? shape(node->branches[i]) : "_");
        }
        text += ']';
        break;
      }
      case node_type::loop:
        text += '{' + shape(node->loopBody) + '}';
        break;
      default:
        text += "t" + std::to_string(node->type);
    }
  }
  return text;
}

// Every node below start is held by exactly the link its parent names.
inline void expectParentsLinked(const std::shared_ptr<Node>& start) {
  std::vector<std::shared_ptr<Node>> pending{start};
  while (!pending.empty()) {
    std::shared_ptr<Node> node = pending.back();
    pending.pop_back();
    auto check = [&](const std::shared_ptr<Node>& child) {
      EXPECT_EQ(child->parent.lock(), node) << shape(child);
      pending.push_back(child);
    };
    if (node->next) check(node->next);
    for (const auto& alternative : node->branches) {
      if (alternative) check(alternative);
    }
    if (node->loopBody) check(node->loopBody);
  }
}

// Builds play trees as the evaluation does: every node comes from its
// placeholder command, which the fixture keeps (so the node outlives its
// removal from the tree), and is linked through next, branches (empty
// entries allowed) and loopBody only; buildRoot sets the parents.
class PlayTreeBuilder {
 public:
  explicit PlayTreeBuilder(AwgDeviceType type = awg_device_type::plxli, std::uint64_t cores = 1)
      : constants(getDeviceConstants(type)), config(makeConfig(type, cores)) {}

  static AWGCompilerConfig makeConfig(AwgDeviceType type, std::uint64_t cores) {
    AWGCompilerConfig result;
    result.deviceType = type;
    result.coreCount = cores;
    result.unmanagedCache = type == awg_device_type::norax || type == awg_device_type::wmbsg ||
                            type == awg_device_type::wmbqc;
    return result;
  }

  // A one-channel (or two-channel) waveform of length samples.
  std::shared_ptr<Waveform> wave(const std::string& name, std::size_t length = 64,
                                 unsigned short channels = 1) {
    auto result = std::make_shared<Waveform>(name, 2, constants);
    result->signal = Signal(std::vector<double>(length * channels, 0.5), channels);
    return result;
  }

  std::shared_ptr<Node> keep(AsmCommand command) {
    commands.push_back(std::move(command));
    return commands.back().node;
  }
  std::shared_ptr<Node> play(const std::shared_ptr<Waveform>& waveform, std::int32_t rate = -1,
                             std::uint32_t playLength = 0) {
    return keep(asmCommands->placeholderPlay(waveform, false, false, false, rate, 0x3FFF, false,
                                             -1, playLength, -1, 0));
  }
  // playZero: no waveform.
  std::shared_ptr<Node> zero(std::int32_t rate = -1) {
    return keep(asmCommands->placeholderPlay(nullptr, false, false, false, rate, 0x3FFF, false,
                                             -1, 0, -1, 0));
  }
  std::shared_ptr<Node> precomp(std::int32_t flags) {
    return keep(asmCommands->placeholderSetPrecomp(flags));
  }
  std::shared_ptr<Node> rate(std::int32_t value) {
    return keep(asmCommands->placeholderRate(value));
  }
  std::shared_ptr<Node> sync() { return keep(asmCommands->placeholderSync()); }
  std::shared_ptr<Node> table(const std::shared_ptr<Waveform>& waveform, std::int32_t index) {
    return keep(
        asmCommands->placeholderTable(index, waveform, false, false, -1, 0x3FFF, false, -1, 0));
  }
  std::shared_ptr<Node> setvar(std::int32_t reg) {
    return keep(asmCommands->placeholderSetVar(reg));
  }
  std::shared_ptr<Node> wtrig(std::uint32_t value) {
    return keep(asmCommands->placeholderWtrig(value));
  }
  std::shared_ptr<Node> lock(const std::shared_ptr<Waveform>& waveform) {
    return keep(asmCommands->placeholderLock(waveform));
  }
  std::shared_ptr<Node> unlock(const std::shared_ptr<Waveform>& waveform) {
    return keep(asmCommands->placeholderUnlock(waveform));
  }

  // Links nodes through next; returns the first.
  static std::shared_ptr<Node> chain(const std::vector<std::shared_ptr<Node>>& nodes) {
    for (std::size_t i = 1; i < nodes.size(); ++i) nodes[i - 1]->next = nodes[i];
    return nodes.empty() ? nullptr : nodes.front();
  }
  std::shared_ptr<Node> branch(const std::vector<std::shared_ptr<Node>>& alternatives,
                               bool emptyAlternative = false) {
    std::shared_ptr<Node> node = keep(asmCommands->placeholderBranch());
    node->branches = alternatives;
    node->hasEmptyAlternative = emptyAlternative;
    return node;
  }
  std::shared_ptr<Node> loop(const std::shared_ptr<Node>& body) {
    std::shared_ptr<Node> node = keep(asmCommands->placeholderLoop());
    node->loopBody = body;
    return node;
  }

  // Hangs the program behind a fresh root placeholder.
  void build(const std::shared_ptr<Node>& start) {
    keep(asmCommands->placeholderLoad());
    prefetch.buildRoot(start, commands.back());
  }

  std::string tree() const { return shape(prefetch.root()); }

  // The placeholders in program order as the compiler lists them: the root
  // first, then every other in the order made.
  std::vector<AsmCommand> programList() const {
    std::vector<AsmCommand> list;
    for (const AsmCommand& command : commands) {
      if (command.node == prefetch.root()) {
        list.insert(list.begin(), command);
      } else {
        list.push_back(command);
      }
    }
    return list;
  }

  std::string dumpText() const {
    std::ostringstream out;
    prefetch.dump(out);
    return out.str();
  }

  DeviceConstants constants;
  AWGCompilerConfig config;
  std::vector<std::string> warnings;
  std::shared_ptr<AsmCommands> asmCommands = std::make_shared<AsmCommands>(
      static_cast<AwgDeviceType>(constants.deviceType), [](const std::string&) {});
  std::shared_ptr<StaticResources> staticScope =
      std::make_shared<StaticResources>([](const std::string&) {});
  std::shared_ptr<GlobalResources> global = std::make_shared<GlobalResources>(staticScope);
  Prefetch prefetch{config, constants, asmCommands, global,
                    [this](const std::string& text) { warnings.push_back(text); }};
  std::vector<AsmCommand> commands;
};

class PlayTreeTest : public ::testing::Test, public PlayTreeBuilder {};

}  // namespace qvn::korl::testing
