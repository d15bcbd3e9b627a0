#pragma once

#include <cstdint>
#include <string>

namespace qvn {

// The result-code type of the library and of its C API: 0 success, 0x4000..
// warnings, 0x8000.. client errors, 0x9000.. errors a device reports.
using QVResult_enum = std::int32_t;

// Codes the library raises by name; the full vocabulary is the table behind
// getErrorText.
namespace result {
constexpr QVResult_enum success = 0x0000;
constexpr QVResult_enum warning = 0x4000;
constexpr QVResult_enum notFound = 0x4003;
constexpr QVResult_enum invalidKeyword = 0x4005;
constexpr QVResult_enum error = 0x8000;
constexpr QVResult_enum outOfMemory = 0x8002;
constexpr QVResult_enum connectionInvalid = 0x800C;
constexpr QVResult_enum timeout = 0x800D;
constexpr QVResult_enum commandFailed = 0x800E;
constexpr QVResult_enum serverFailed = 0x800F;
constexpr QVResult_enum bufferTooSmall = 0x8010;
constexpr QVResult_enum fileError = 0x8011;
constexpr QVResult_enum readOnly = 0x8013;
constexpr QVResult_enum deviceNotFound = 0x801B;
constexpr QVResult_enum notSupported = 0x801C;
constexpr QVResult_enum invalidArgument = 0x801F;
constexpr QVResult_enum writeOnly = 0x8020;
constexpr QVResult_enum sampleLoss = 0x8021;
}  // namespace result

// Text of a result code; "Unknown error code" for codes outside the table.
// The reference stays valid for the lifetime of the library.
const std::string& getErrorText(QVResult_enum code);

// Class of a code: 0 for success, 0x4000 for warnings, 0x8000 for everything else.
QVResult_enum resultBase(QVResult_enum code);

}  // namespace qvn
