/*
 * Turns one element of an event's data area into a record with its own storage. Each constructor
 * fetches the element by index through detail::eventElement and copies its fields, so the record
 * does not depend on the event afterwards.
 */
#include "nodedata/event_records.hpp"

#include "nodedata/detail/event_element.hpp"

namespace qvn {
namespace {

std::string treeChangeName(const char (&name)[QV_TREE_CHANGE_NAME_SIZE]) {
  return std::string(name, strnlen(name, sizeof(name)));
}

}  // namespace

CoreTreeChange::CoreTreeChange(const QVEvent& event, std::size_t index) {
  // The old layout has no time, so `timestamp` keeps its default of 0.
  if (event.valueType == QV_VALUE_TYPE_TREE_CHANGE_DATA_OLD) {
    const auto e = detail::eventElement<QVTreeChange>(event, index);
    action = e.action;
    name = treeChangeName(e.name);
    return;
  }
  const auto e = detail::eventElement<QVTreeChangeTS>(event, index);
  timestamp = e.timestamp;
  action = e.action;
  name = treeChangeName(e.name);
}

CoreAsyncReply::CoreAsyncReply(const QVEvent& event, std::size_t index) {
  const auto e = detail::eventElement<QVAsyncReply>(event, index);
  timestamp = e.timestamp;
  sampletimestamp = e.sampletimestamp;
  command = e.command;
  resultcode = e.resultcode;
  tag = e.tag;
}

}  // namespace qvn
