/*
 * Lets C callers look for devices and read their properties through a connection handle, without
 * touching its session. The calls that take a handle run through onDiscovery, which locks the
 * handle's discovery state, makes the connectivity object on first use and records the failure
 * text. Texts returned by pointer come from storedText and stay the holder's: qvAPIDiscoveryFind
 * drops them all, so a caller must copy what it wants to keep before the next find. ReadMEMFile
 * stands apart, with neither handle nor stored state.
 */
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include <boost/algorithm/string/join.hpp>

#include "api/c/c_text.hpp"
#include "api/c/connection_holder.hpp"
#include "api/c/exception_barrier.hpp"
#include "api/c/export_support.hpp"
#include "foundation/filesystem/mem_file.hpp"
#include "qvn/qv_api.h"

namespace {

using qvn::capi::ConnectionHolder;
using qvn::capi::DiscoveryState;
using qvn::capi::toC;

constexpr char kDeviceIdKey[] = "reserved/deviceId";
constexpr char kJsonKey[] = "reserved/json";
// Property texts get a prefix of their own: no property name can then reach
// a reserved key's text.
constexpr char kPropertyKeyPrefix[] = "property/";

// Runs the body on the handle's discovery state, made on first use, under its
// lock. An unknown handle gives invalidHandle; otherwise the failure text
// (empty on success) becomes the handle's last error.
template <class Body>
QVResult_enum onDiscovery(QVConnectionProxy* conn, qvn::QVResult_enum invalidHandle, Body&& body) {
  // Looked up before the barrier: with no live holder there is no state to lock and nowhere to
  // keep an error text.
  ConnectionHolder* holder = ConnectionHolder::fromHandle(conn);
  if (holder == nullptr) {
    return toC(invalidHandle);
  }
  std::string errorText;
  const qvn::QVResult_enum code = qvn::capi::exceptionBarrier(
      [&] {
        DiscoveryState& state = holder->discovery();
        std::lock_guard<std::mutex> lock(state.mutex);
        // Made inside the barrier and under the lock: two first calls cannot both build it, and a
        // throwing constructor leaves the pointer null, so the next call tries again.
        if (!state.connectivity) {
          state.connectivity = std::make_unique<qvn::CoreDefaultDeviceConnectivity>();
        }
        body(state);
      },
      &errorText);
  // The lock is already released here. After a success the empty text wipes the message of an
  // earlier failure.
  return toC(qvn::capi::recordLastError(conn, code, errorText));
}

// The stored text of (device id, name), computed on the first ask. A failed
// computation stores nothing, so a later ask tries again rather than getting
// an empty text.
template <class Compute>
const char* storedText(DiscoveryState& state, const std::string& deviceId, const std::string& name,
                       Compute&& compute) {
  auto key = std::make_pair(deviceId, name);
  auto found = state.stringStore.find(key);
  if (found == state.stringStore.end()) {
    // compute runs before emplace is entered, so a throw leaves the map as it was. For device
    // "dev1" the first JSON request stores under ("dev1", "reserved/json"); the second finds that
    // entry and computes nothing.
    found = state.stringStore.emplace(std::move(key), compute(*state.connectivity)).first;
  }
  return found->second.c_str();
}

}  // namespace

QV_EXPORT QVResult_enum qvAPIDiscoveryFind(QVConnectionProxy* conn, const char* deviceAddress,
                                           const char** deviceId) {
  if (ConnectionHolder::fromHandle(conn) == nullptr) {
    return QV_ERROR_INVALID_ARGUMENT;
  }
  if (qvn::capi::anyNull({deviceAddress, deviceId})) {
    return QV_ERROR_INVALID_ARGUMENT;
  }
  return onDiscovery(conn, qvn::result::invalidArgument, [&](DiscoveryState& state) {
    // The found id is stored under one fixed key, so without this clear a second find would return
    // the first one's answer. Pointers handed out earlier die here even when the search then
    // fails.
    state.stringStore.clear();
    *deviceId = storedText(state, "", kDeviceIdKey,
                           [&](qvn::CoreDefaultDeviceConnectivity& c) { return c.find(deviceAddress); });
  });
}

QV_EXPORT QVResult_enum qvAPIDiscoveryFindAll(QVConnectionProxy* conn, char* deviceIds,
                                              uint32_t bufferSize) {
  if (deviceIds == nullptr) {
    return QV_ERROR_INVALID_ARGUMENT;
  }
  std::string joined;
  // Ids "a" and "b" become "a\nb", with no newline at the end. The copy to the caller comes after
  // the last error is recorded, so a failing copy shows only in the returned code.
  const qvn::QVResult_enum found = onDiscovery(
      conn, qvn::result::connectionInvalid,
      [&](DiscoveryState& state) { joined = boost::algorithm::join(state.connectivity->findAll(), "\n"); });
  return toC(qvn::capi::copyStringToBuffer(found, joined, deviceIds, bufferSize));
}

QV_EXPORT QVResult_enum qvAPIDiscoveryGet(QVConnectionProxy* conn, const char* deviceId,
                                          const char** propsJSON) {
  if (ConnectionHolder::fromHandle(conn) == nullptr) {
    return QV_ERROR_INVALID_ARGUMENT;
  }
  if (qvn::capi::anyNull({deviceId, propsJSON})) {
    return QV_ERROR_INVALID_ARGUMENT;
  }
  return onDiscovery(conn, qvn::result::invalidArgument, [&](DiscoveryState& state) {
    *propsJSON = storedText(state, deviceId, kJsonKey,
                            [&](qvn::CoreDefaultDeviceConnectivity& c) { return c.getJson(deviceId); });
  });
}

QV_EXPORT QVResult_enum qvAPIDiscoveryGetValueI(QVConnectionProxy* conn, const char* deviceId,
                                                const char* propName, int64_t* value) {
  if (qvn::capi::anyNull({deviceId, propName, value})) {
    return QV_ERROR_INVALID_ARGUMENT;
  }
  // Integers are returned by value and not stored, so each call asks the connectivity object
  // again.
  return onDiscovery(conn, qvn::result::connectionInvalid, [&](DiscoveryState& state) {
    *value = state.connectivity->getPropInteger(deviceId, propName);
  });
}

QV_EXPORT QVResult_enum qvAPIDiscoveryGetValueS(QVConnectionProxy* conn, const char* deviceId,
                                                const char* propName, const char** value) {
  if (ConnectionHolder::fromHandle(conn) == nullptr) {
    return QV_ERROR_INVALID_ARGUMENT;
  }
  if (qvn::capi::anyNull({deviceId, propName, value})) {
    return QV_ERROR_INVALID_ARGUMENT;
  }
  // A property named "json" is stored under "property/json", apart from the device's whole JSON
  // under "reserved/json".
  return onDiscovery(conn, qvn::result::invalidArgument, [&](DiscoveryState& state) {
    *value = storedText(state, deviceId, kPropertyKeyPrefix + std::string(propName), [&](qvn::CoreDefaultDeviceConnectivity& c) {
      return c.getPropString(deviceId, propName);
    });
  });
}

QV_EXPORT QVResult_enum ReadMEMFile(const char* fileName, uint8_t* buffer, int32_t bufferSize,
                                    int32_t* usedSize) {
  if (buffer == nullptr) {
    return QV_ERROR_INVALID_ARGUMENT;
  }
  // Holds what writeBuffer returns, while caught holds what it throws.
  qvn::QVResult_enum written = qvn::result::success;
  // A negative size arrives above 2^31 - 1, which writeBuffer refuses.
  const qvn::QVResult_enum caught = qvn::capi::exceptionBarrier(
      [&] {
        // A size of -1 arrives as 4294967295.
        written = qvn::writeBuffer(fileName, buffer, static_cast<std::uint32_t>(bufferSize), usedSize);
      },
      nullptr);
  // After a throw, written still says success, so caught has to be asked first.
  return toC(caught != qvn::result::success ? caught : written);
}
