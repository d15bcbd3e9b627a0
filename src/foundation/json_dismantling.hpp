#pragma once

#include <cstddef>
#include <iterator>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "foundation/input_bounds.hpp"

namespace qvn {

// Dropping a json array or object takes memory (its destructor flattens the
// tree onto a heap stack), which ends the process while memory runs out.
// Emptying the tree from its leaves up takes none; levels past the document
// depth bound are left to the destructor.
template <class Json>
void dismantleJson(Json& value, std::size_t depth = 0) noexcept {
  if (depth > kMaxDocumentDepth) return;
  if (value.is_array()) {
    auto& items = *value.template get_ptr<typename Json::array_t*>();
    while (!items.empty()) {
      dismantleJson(items.back(), depth + 1);
      items.pop_back();
    }
  } else if (value.is_object()) {
    auto& members = *value.template get_ptr<typename Json::object_t*>();
    while (!members.empty()) {
      const auto last = std::prev(members.end());
      dismantleJson(last->second, depth + 1);
      members.erase(last);
    }
  }
}

// Empties a json tree however its scope ends.
template <class Json>
struct DismantledOnExit {
  Json& value;
  ~DismantledOnExit() { dismantleJson(value); }
};

// Parses text into a tree; a parse that fails part-way (memory running out,
// a callback's throw) empties what it built before the failure passes. Parse
// into a tree of node maps (nlohmann::json): growing an ordered object copies
// and drops its members.
template <class Json>
Json parseJsonTree(const std::string& text, typename Json::parser_callback_t callback) {
  Json parsed;
  try {
    nlohmann::detail::json_sax_dom_callback_parser<Json> builder(parsed, std::move(callback));
    Json::sax_parse(text, &builder);
  } catch (...) {
    dismantleJson(parsed);
    throw;
  }
  return parsed;
}

// A copy of a tree as another json type, made member by member into room
// reserved for them; a copy that fails part-way empties what it made.
template <class To, class From>
To copyJsonTree(const From& from, std::size_t depth = 0) {
  if (!from.is_structured() || depth > kMaxDocumentDepth) {
    return To(from);
  }
  To copy = from.is_object() ? To::object() : To::array();
  try {
    if (from.is_object()) {
      auto& members = *copy.template get_ptr<typename To::object_t*>();
      members.reserve(from.size());
      for (const auto& [key, value] : from.items()) {
        std::string name = key;
        To member = copyJsonTree<To>(value, depth + 1);
        members.emplace_back(std::move(name), std::move(member));
      }
    } else {
      auto& items = *copy.template get_ptr<typename To::array_t*>();
      items.reserve(from.size());
      for (const From& value : from) {
        items.push_back(copyJsonTree<To>(value, depth + 1));
      }
    }
  } catch (...) {
    dismantleJson(copy);
    throw;
  }
  return copy;
}

}  // namespace qvn
