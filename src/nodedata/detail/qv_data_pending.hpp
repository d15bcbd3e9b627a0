/*
 * Gives a group of qvData<T> members bodies that do nothing but throw through one shared helper.
 * No body reads its arguments or touches the chunk list, so a refused call leaves both nodes as
 * they were. An explicit instantiation of qvData<T> takes in only the members defined by then, so
 * these bodies must come before it to be part of it.
 */
#pragma once

// Slots of qvData<T> whose behaviour arrives with the clone, copy, cut,
// transfer, split, resampling and append operations. Until each arrives it
// refuses the call with a clear error instead of doing something partial.

#include <string>

#include "foundation/exception.hpp"
#include "nodedata/qv_data.hpp"

namespace qvn {
namespace detail {

// Being [[noreturn]], it lets the callers with a return type end without a return statement. The
// throw location recorded is this helper for every caller, so the name in the text is what tells
// them apart: "split" gives "Node operation 'split' is not supported."
[[noreturn]] inline void refuseMissingOperation(const char* operation) {
  BOOST_THROW_EXCEPTION(QVAPIException(
      "Node operation '" + std::string(operation) + "' is not supported.", result::notSupported));
}

}  // namespace detail

// The caller gets an exception and never a null pointer, so a null check does not detect the
// refusal.
template <class T>
std::shared_ptr<QvNode> qvData<T>::cloneEmpty() const {
  detail::refuseMissingOperation("cloneEmpty");
}

template <class T>
std::shared_ptr<QvNode> qvData<T>::cloneLastChunk() const {
  detail::refuseMissingOperation("cloneLastChunk");
}

template <class T>
std::shared_ptr<QvNode> qvData<T>::cloneChunksSince(std::uint64_t) const {
  detail::refuseMissingOperation("cloneChunksSince");
}

// The back chunk's continuousTime keeps its value; setLastTimestamp is the method that writes it.
template <class T>
void qvData<T>::setLastContinuousTime(const ChunkStatus&) {
  detail::refuseMissingOperation("setLastContinuousTime");
}

template <class T>
void qvData<T>::shiftBuffer() {
  detail::refuseMissingOperation("shiftBuffer");
}

template <class T>
void qvData<T>::clearLastBuffer() {
  detail::refuseMissingOperation("clearLastBuffer");
}

// The output vector is left as passed in, neither cleared nor filled.
template <class T>
void qvData<T>::split(std::vector<std::shared_ptr<QvNode>>&, const std::vector<SplitMarker>&,
                      const std::string&) const {
  detail::refuseMissingOperation("split");
}

template <class T>
void qvData<T>::copyTo(std::shared_ptr<QvNode>, std::uint64_t) const {
  detail::refuseMissingOperation("copyTo");
}

template <class T>
void qvData<T>::copySelectedTo(std::shared_ptr<QvNode>, std::uint64_t) const {
  detail::refuseMissingOperation("copySelectedTo");
}

template <class T>
void qvData<T>::transfer(std::shared_ptr<QvNode>, std::uint64_t) {
  detail::refuseMissingOperation("transfer");
}

template <class T>
void qvData<T>::transferRecycle(std::shared_ptr<QvNode>, std::uint64_t) {
  detail::refuseMissingOperation("transferRecycle");
}

template <class T>
void qvData<T>::transferAndClear(std::shared_ptr<QvNode>, std::uint64_t) {
  detail::refuseMissingOperation("transferAndClear");
}

template <class T>
void qvData<T>::moveFirstChunkData(std::shared_ptr<QvNode>) {
  detail::refuseMissingOperation("moveFirstChunkData");
}

// No bool comes back, so a refusal cannot be mistaken for a result of false.
template <class T>
bool qvData<T>::makeDataChunk(const QvNode*, std::uint64_t, std::uint64_t, std::uint64_t, bool) {
  detail::refuseMissingOperation("makeDataChunk");
}

// The caller's GridResampleState stays unchanged, including its cell counts.
template <class T>
bool qvData<T>::makeDataChunkResampled(const QvNode*, GridResampleState&, std::uint64_t,
                                       std::uint64_t, std::uint64_t, std::uint64_t, std::int32_t,
                                       std::int32_t, bool, std::uint64_t, std::uint64_t,
                                       std::int32_t) {
  detail::refuseMissingOperation("makeDataChunkResampled");
}

template <class T>
bool qvData<T>::appendToDataChunk(const QvNode&, std::uint64_t, std::uint64_t, std::uint64_t,
                                  bool) {
  detail::refuseMissingOperation("appendToDataChunk");
}

template <class T>
void qvData<T>::setContinuousTime(std::uint64_t) {
  detail::refuseMissingOperation("setContinuousTime");
}

}  // namespace qvn
