#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <new>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "api/c/export_support.hpp"
#include "api/compile_korl.hpp"
#include "foundation/exception.hpp"

// The record's layout is a binary contract with C callers.
static_assert(offsetof(QVCompileResult, elfSize) == 8, "QVCompileResult.elfSize offset");
static_assert(offsetof(QVCompileResult, json) == 16, "QVCompileResult.json offset");
static_assert(sizeof(QVCompileResult) == 24, "QVCompileResult size");

namespace {

// A malloc'ed copy of the bytes, with a 0 after them when terminated.
template <class Char>
Char* copyOut(const std::string& bytes, bool terminated) {
  void* copy = std::malloc(bytes.size() + (terminated ? 1 : 0));
  if (copy == nullptr && (terminated || !bytes.empty())) throw std::bad_alloc();
  if (!bytes.empty()) std::memcpy(copy, bytes.data(), bytes.size());
  if (terminated) static_cast<char*>(copy)[bytes.size()] = '\0';
  return static_cast<Char*>(copy);
}

void replaceArrays(QVCompileResult& result, std::uint8_t* elf, std::uint32_t elfSize, char* json) {
  std::free(result.elf);
  std::free(result.json);
  result.elf = elf;
  result.elfSize = elfSize;
  result.json = json;
}

// Both copies are made before the record changes, so that running out of
// memory leaves it as it was.
void storeImage(QVCompileResult& result, const std::pair<std::string, std::string>& compiled) {
  const std::string& image = compiled.first;
  if (image.size() > std::numeric_limits<std::uint32_t>::max()) {
    BOOST_THROW_EXCEPTION(qvn::Exception("The compiled image of " + std::to_string(image.size()) +
                                         " bytes exceeds the record's 32-bit size."));
  }
  auto* elf = copyOut<std::uint8_t>(image, false);
  char* json = nullptr;
  try {
    json = copyOut<char>(compiled.second, true);
  } catch (...) {
    std::free(elf);
    throw;
  }
  replaceArrays(result, elf, static_cast<std::uint32_t>(image.size()), json);
}

// No image survives a failure, whatever the error text.
void storeFailure(QVCompileResult& result, const std::string& errorText) {
  char* json = nullptr;
  try {
    // Written by hand: a json object would need memory to be dropped.
    const nlohmann::json messages("Error: " + errorText);
    json = copyOut<char>("{\"messages\":" +
                             messages.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) +
                             "}",
                         true);
  } catch (...) {
    // Without memory for the text the record keeps none.
  }
  replaceArrays(result, nullptr, 0, json);
}

}  // namespace

QV_EXPORT QVCompileResult* qvAPIAllocateCompileResult() {
  return static_cast<QVCompileResult*>(std::calloc(1, sizeof(QVCompileResult)));
}

QV_EXPORT void qvAPIDeallocateCompileResult(QVCompileResult* result) {
  if (result == nullptr) return;
  replaceArrays(*result, nullptr, 0, nullptr);
  std::free(result);
}

QV_EXPORT QVResult_enum qvAPICompileKorl(const char* code, const char* deviceType,
                                         const char* deviceOptions, uint32_t index,
                                         const char* parameters, QVCompileResult* result) {
  if (qvn::capi::anyNull({code, deviceType, result})) {
    return QV_ERROR_INVALID_ARGUMENT;
  }
  std::string errorText;
  const qvn::QVResult_enum outcome = qvn::capi::exceptionBarrier(
      [&] {
        storeImage(*result, qvn::compileKorl(code, deviceType,
                                             deviceOptions == nullptr ? "" : deviceOptions, index,
                                             parameters == nullptr ? "{}" : parameters));
      },
      &errorText);
  if (outcome != qvn::result::success) {
    storeFailure(*result, errorText);
  }
  return qvn::capi::toC(outcome);
}
