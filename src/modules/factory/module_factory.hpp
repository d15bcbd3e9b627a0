#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "foundation/front_end_kind.hpp"
#include "foundation/threading/exception_carrier.hpp"
#include "modules/framework/core_module.hpp"

namespace qvn {

class ClientSession;

// A module type code: 0 sweep, 1 zoomFFT, 2 recorder, 3 pllAdvisor,
// 4 pidAdvisor, 5 deviceSettings, 6 precompensationAdvisor, 7 saveEngine,
// 8 awgModule, 9 impedanceModule, 10 multiDeviceSyncModule, 11 scopeModule,
// 12 dataAcquisitionModule, 13 quantumAnalyzerModule.
using ModuleType = std::int32_t;

// The name of a code; code 2 is "record" for the Python front end and
// "trigger" otherwise.
std::string moduleTypeName(ModuleType type, FrontEndKind kind);
// The code of a name (exact, case included); the Python front end knows the
// recorder only as "record".
ModuleType moduleTypeFromName(const std::string& name, FrontEndKind kind);

// Builds the module of the code under a shared owner and starts its thread;
// the module returned is running. A constructor or start that throws leaves
// nothing behind.
std::shared_ptr<CoreModule> createModule(ModuleType type, threading::ExceptionCarrier& carrier,
                                         ClientSession& session, const std::string& baseDirectory,
                                         const std::string& saveText);
// The same for the recorder with its buffer duration (seconds) and flags.
std::shared_ptr<CoreModule> createRecorderModule(threading::ExceptionCarrier& carrier,
                                                 ClientSession& session, double duration, int flags,
                                                 const std::string& baseDirectory,
                                                 const std::string& saveText);

// Exception "Unknown module type requested (<code or name>)."
[[noreturn]] void throwUnknownModule(std::int64_t code);
[[noreturn]] void throwUnknownModule(const std::string& name);

// Test seam: makes the module object of an extra type (not started).
using ModuleMaker = std::function<std::shared_ptr<CoreModule>(
    threading::ExceptionCarrier&, ClientSession&, const std::string& baseDirectory,
    const std::string& saveText)>;
// For tests only: an extra type under a code outside 0..13 and a name of its
// own, made through the same path as the built-in ones. A second
// registration of a code or name replaces the first.
void registerModuleTypeForTests(ModuleType type, const std::string& name, ModuleMaker maker);
// For tests only: builds a built-in type (the recorder too, whose duration
// and flags the maker does not see) with the maker, under its own name.
void replaceModuleMakerForTests(ModuleType type, ModuleMaker maker);

}  // namespace qvn
