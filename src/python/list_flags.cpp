/*
 * Turns the keyword arguments of Python listing calls into a flag word and checks the outcome of
 * calls made with default flags. listCallFlags settles the starting word and passes it to
 * parseListFlags, which applies the keywords through the kListKeywords table. Separately,
 * checkDefaultFlagsResult translates each requested path to a regular expression and looks for a
 * returned node that matches.
 */
#include "python/list_flags.hpp"

#include <regex>
#include <string_view>
#include <utility>

#include "nodedata/qv_node.hpp"
#include "paths/path_helpers.hpp"

namespace qvn::python {

namespace {

struct ListKeyword {
  const char* name;
  std::uint32_t bit;
};

// Two names may share a bit, as leafsonly and leavesonly do with 0x4; either one sets or clears
// it.
constexpr ListKeyword kListKeywords[] = {
    {"recursive", 0x1},          {"absolute", 0x2},          {"leafsonly", 0x4},
    {"leavesonly", 0x4},         {"settingsonly", 0x8},      {"streamingonly", 0x10},
    {"subscribedonly", 0x20},    {"basechannel", 0x40},      {"basechannelonly", 0x40},
    {"getonly", 0x80},           {"excludestreaming", 0x100000}, {"excludevectors", 0x1000000},
};

std::string keywordName(py::handle key) {
  if (PyBytes_Check(key.ptr())) {
    return py::reinterpret_borrow<py::bytes>(key).cast<std::string>();
  }
  if (PyUnicode_Check(key.ptr())) {
    return key.cast<std::string>();
  }
  throw py::cast_error("flag names must be str or bytes");
}

bool keywordValue(py::handle value) {
  // Loading with conversion on accepts more than True and False: None counts as false, and numbers
  // count by their truth value.
  py::detail::make_caster<bool> caster;
  if (!caster.load(value, true)) {
    throw py::cast_error("flag values must convert to bool");
  }
  return static_cast<bool>(caster);
}

// The path with its wildcards, matching it and everything below it. A
// trailing '/' names the same node, as it does for the session.
std::regex pathPattern(std::string path) {
  while (path.size() > 1 && path.back() == '/') {
    path.pop_back();
  }
  std::string pattern = path.empty() || path.front() != '/' ? "/" : "";
  for (std::size_t i = 0; i < path.size(); ++i) {
    char c = path[i];
    if (c == '*') {
      bool level = i + 1 < path.size() && path[i + 1] == '/';
      pattern += level ? "[^/]+/" : "[^/]*";
      // The '/' is part of the text just added, so it is skipped.
      i += level ? 1 : 0;
    } else if (std::string_view(".^$|()[]{}+?\\").find(c) != std::string_view::npos) {
      pattern += '\\';
      pattern += c;
    } else {
      pattern += c;
    }
  }
  return std::regex(pattern + "(/.*)?", std::regex::icase);
}

}  // namespace

std::uint32_t parseListFlags(std::uint32_t flags, const py::dict& keywords, std::uint32_t allowed) {
  // Keywords are collected before any is applied, so "all" clears the word first wherever it
  // stands in the call.
  std::vector<std::pair<std::string, bool>> entries;
  bool all = false;
  for (auto item : keywords) {
    std::string name = keywordName(item.first);
    bool value = keywordValue(item.second);
    if (name == "all") {
      all = all || value;
    } else {
      entries.emplace_back(std::move(name), value);
    }
  }
  if (all) {
    flags = 0;
  }
  for (const auto& [name, value] : entries) {
    const ListKeyword* found = nullptr;
    for (const ListKeyword& keyword : kListKeywords) {
      // A known keyword outside allowed is treated like an unknown one: with kJsonListFlags,
      // recursive (0x1) is refused.
      if (name == keyword.name && (keyword.bit & allowed) != 0) {
        found = &keyword;
      }
    }
    if (found == nullptr) {
      throw py::type_error("got an unexpected flag '" + name + "'");
    }
    // Clearing before setting lets False switch off a default: 0x9 with settingsonly=False gives
    // 0x1.
    flags = (flags & ~found->bit) | (value ? found->bit : 0);
  }
  return flags;
}

void checkDefaultFlagsResult(const std::vector<std::unique_ptr<QvNode>>& nodes,
                             const std::string& paths) {
  for (const std::string& path : splitList(paths)) {
    std::regex pattern = pathPattern(path);
    bool matched = false;
    for (const auto& node : nodes) {
      if (std::regex_match(node->path(), pattern)) {
        matched = true;
        break;
      }
    }
    if (!matched) {
      throw py::type_error("get() failed to return any node for path '" + path +
                           "' with default flags (settingsonly=True).");
    }
  }
}

std::uint32_t listCallFlags(const py::args& args, const py::kwargs& kwargs, std::uint32_t flags,
                            std::uint32_t allowed, const std::string& method, const char* noun) {
  if (args.size() > 1) {
    throw py::type_error(method + "() takes 1 optional positional " + noun + " but more were given");
  }
  if (!args.empty()) {
    // Replaces the default entirely. Only keywords are checked against allowed, not this word.
    flags = args[0].cast<std::uint32_t>();
  }
  return parseListFlags(flags, kwargs, allowed);
}

}  // namespace qvn::python
