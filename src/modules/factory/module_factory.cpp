/*
 * Translates between module type codes and names, and builds and starts the module for a code.
 * Creation asks makerOf for a maker, which looks at test replacements first, then the built-in
 * table, then extra types; startModule then starts the new object. The recorder, code 2, takes a
 * separate path because it needs a duration and flags that the common maker signature has no room
 * for, and because its name depends on the front end. Names and makers of built-in types are
 * constant, while the test registrations live in one process-wide object whose mutex guards both
 * of its maps.
 */
#include "modules/factory/module_factory.hpp"

#include <map>
#include <mutex>
#include <string>
#include <utility>

#include "foundation/exception.hpp"
#include "modules/awg/awg_module.hpp"
#include "modules/daq/data_acquisition_module.hpp"
#include "modules/device_settings/device_settings_save.hpp"
#include "modules/impedance/impedance_module.hpp"
#include "modules/mds/multi_device_sync_module.hpp"
#include "modules/pid_advisor/pid_advisor.hpp"
#include "modules/pll_advisor/pll_advisor.hpp"
#include "modules/precomp_advisor/precomp_advisor.hpp"
#include "modules/quantum_analyzer/quantum_analyzer_module.hpp"
#include "modules/recorder/recorder_module.hpp"
#include "modules/scope/scope_module.hpp"
#include "modules/save_engine/save_engine.hpp"
#include "modules/sweeper/sweeper.hpp"
#include "modules/zoom_fft/zoom_fft_module.hpp"

namespace qvn {
namespace {

// Code 2 is handled apart throughout: it has a null entry in kNames, no entry in kBuiltIns and its
// own branch in createModule.
constexpr ModuleType kRecorder = 2;
// Bounds the index into kNames and the range closed to extra types. It has to grow together with
// kNames, and a new code also needs an entry in kBuiltIns before it can be created.
constexpr ModuleType kLastBuiltIn = 13;

// Names of the codes 0..13; code 2 has two (see moduleTypeName).
const char* const kNames[] = {"sweep",
                              "zoomFFT",
                              nullptr,
                              "pllAdvisor",
                              "pidAdvisor",
                              "deviceSettings",
                              "precompensationAdvisor",
                              "saveEngine",
                              "awgModule",
                              "impedanceModule",
                              "multiDeviceSyncModule",
                              "scopeModule",
                              "dataAcquisitionModule",
                              "quantumAnalyzerModule"};

// Name to code for the built-in types, with both recorder names leading to code 2. It is filled
// once, on first use, under the language's thread-safe static initialization and is constant
// afterwards, so readers take no lock.
const std::map<std::string, ModuleType>& nameTable() {
  static const std::map<std::string, ModuleType> table = [] {
    std::map<std::string, ModuleType> names{{"trigger", kRecorder}, {"record", kRecorder}};
    for (ModuleType code = 0; code <= kLastBuiltIn; ++code) {
      // Skips the null entry of the recorder, whose two names are already in the map.
      if (kNames[code] != nullptr) {
        names.emplace(kNames[code], code);
      }
    }
    return names;
  }();
  return table;
}

struct ExtraType {
  std::string name;
  ModuleMaker maker;
};

// The registrations made through the two test functions. Hold the mutex for any access to either
// map.
struct ExtraTypes {
  std::mutex mutex;
  std::map<ModuleType, ExtraType> byCode;
  std::map<ModuleType, ModuleMaker> builtInReplacements;
};

// A function-local static is built on first use, so a registration made during static
// initialization elsewhere finds it ready.
ExtraTypes& extraTypes() {
  static ExtraTypes types;
  return types;
}

// This and the following make functions give the module classes one common signature, so that
// kBuiltIns can hold them as plain function pointers. They return the module not yet started.
std::shared_ptr<CoreModule> makeSaveEngine(threading::ExceptionCarrier& carrier,
                                           ClientSession& session, const std::string& baseDirectory,
                                           const std::string& saveText) {
  return SaveEngine::create(carrier, session, baseDirectory, saveText);
}

std::shared_ptr<CoreModule> makeSweeper(threading::ExceptionCarrier& carrier, ClientSession& session,
                                        const std::string& baseDirectory,
                                        const std::string& saveText) {
  return std::make_shared<Sweeper>(carrier, session, baseDirectory, saveText);
}

std::shared_ptr<CoreModule> makeDataAcquisition(threading::ExceptionCarrier& carrier,
                                                ClientSession& session,
                                                const std::string& baseDirectory,
                                                const std::string& saveText) {
  return std::make_shared<DataAcquisitionModule>(carrier, session, baseDirectory, saveText);
}

std::shared_ptr<CoreModule> makePllAdvisor(threading::ExceptionCarrier& carrier, ClientSession& session,
                                           const std::string& baseDirectory,
                                           const std::string& saveText) {
  return PllAdvisor::create(carrier, session, baseDirectory, saveText);
}

std::shared_ptr<CoreModule> makePidAdvisor(threading::ExceptionCarrier& carrier, ClientSession& session,
                                           const std::string& baseDirectory,
                                           const std::string& saveText) {
  return PidAdvisor::create(carrier, session, baseDirectory, saveText);
}

std::shared_ptr<CoreModule> makePrecompAdvisor(threading::ExceptionCarrier& carrier, ClientSession& session,
                                               const std::string& baseDirectory,
                                               const std::string& saveText) {
  return PrecompAdvisor::create(carrier, session, baseDirectory, saveText);
}

std::shared_ptr<CoreModule> makeScopeModule(threading::ExceptionCarrier& carrier,
                                            ClientSession& session,
                                            const std::string& baseDirectory,
                                            const std::string& saveText) {
  return std::make_shared<ScopeModule>(carrier, session, baseDirectory, saveText);
}

std::shared_ptr<CoreModule> makeZoomFFT(threading::ExceptionCarrier& carrier, ClientSession& session,
                                        const std::string& baseDirectory,
                                        const std::string& saveText) {
  return std::make_shared<ZoomFFTModule>(carrier, session, baseDirectory, saveText);
}

std::shared_ptr<CoreModule> makeQuantumAnalyzer(threading::ExceptionCarrier& carrier,
                                                ClientSession& session,
                                                const std::string& baseDirectory,
                                                const std::string& saveText) {
  return std::make_shared<QuantumAnalyzerModule>(carrier, session, baseDirectory, saveText);
}

// The two unnamed parameters are there only to match the signature; this module takes neither the
// directory nor the save text.
std::shared_ptr<CoreModule> makeDeviceSettings(threading::ExceptionCarrier& carrier,
                                               ClientSession& session, const std::string&,
                                               const std::string&) {
  return std::make_shared<DeviceSettingsSave>(carrier, session);
}

std::shared_ptr<CoreModule> makeAwgModule(threading::ExceptionCarrier& carrier,
                                          ClientSession& session,
                                          const std::string& baseDirectory,
                                          const std::string& saveText) {
  return std::make_shared<awg::AwgModule>(carrier, session, baseDirectory, saveText);
}

std::shared_ptr<CoreModule> makeImpedanceModule(threading::ExceptionCarrier& carrier,
                                                ClientSession& session,
                                                const std::string& baseDirectory,
                                                const std::string& saveText) {
  return ImpedanceModule::create(carrier, session, baseDirectory, saveText);
}

// As with makeDeviceSettings, the directory and the save text are accepted and dropped.
std::shared_ptr<CoreModule> makeMultiDeviceSync(threading::ExceptionCarrier& carrier,
                                                ClientSession& session, const std::string&,
                                                const std::string&) {
  return MultiDeviceSyncModule::create(carrier, session);
}

// Pairs a code with its make function. makerOf searches by code, so the order of the table does
// not matter, unlike kNames, which is indexed by code.
struct BuiltInType {
  ModuleType code;
  std::shared_ptr<CoreModule> (*make)(threading::ExceptionCarrier&, ClientSession&,
                                      const std::string&, const std::string&);
};

// The built-in codes that have a module class.
constexpr BuiltInType kBuiltIns[] = {
    {0, makeSweeper},          {1, makeZoomFFT},         {3, makePllAdvisor},
    {4, makePidAdvisor},       {5, makeDeviceSettings},  {6, makePrecompAdvisor},
    {7, makeSaveEngine},       {8, makeAwgModule},       {9, makeImpedanceModule},
    {10, makeMultiDeviceSync}, {11, makeScopeModule},    {12, makeDataAcquisition},
    {13, makeQuantumAnalyzer}};

// The maker of a code; none for a code without a module class yet.
ModuleMaker makerOf(ModuleType type) {
  ExtraTypes& extra = extraTypes();
  // The maker is returned by value, so the lock is released before the caller runs it. A maker may
  // therefore take long, or create or register further types, without blocking on this mutex.
  std::lock_guard<std::mutex> lock(extra.mutex);
  // Replacements come first, or the built-in entry of the same code would hide them. For code 2
  // this is the only place a maker can come from, since it is in neither of the other two tables.
  const auto replaced = extra.builtInReplacements.find(type);
  if (replaced != extra.builtInReplacements.end()) {
    return replaced->second;
  }
  for (const BuiltInType& builtIn : kBuiltIns) {
    if (builtIn.code == type) {
      return builtIn.make;
    }
  }
  const auto found = extra.byCode.find(type);
  // An empty std::function stands for "no maker" and tests false in the callers.
  return found != extra.byCode.end() ? found->second.maker : ModuleMaker();
}

// Starting is kept apart from making, so the constructors have finished before the thread starts.
// If start throws, this function's shared pointer is released during unwinding and the module goes
// with it, unless something else holds it.
std::shared_ptr<CoreModule> startModule(std::shared_ptr<CoreModule> module) {
  module->start();
  return module;
}

}  // namespace

void throwUnknownModule(std::int64_t code) {
  BOOST_THROW_EXCEPTION(Exception("Unknown module type requested (" + std::to_string(code) + ")."));
}

void throwUnknownModule(const std::string& name) {
  BOOST_THROW_EXCEPTION(Exception("Unknown module type requested (" + name + ")."));
}

std::string moduleTypeName(ModuleType type, FrontEndKind kind) {
  // Must come before the table look-up: kNames holds a null pointer for this code, from which no
  // std::string can be built.
  if (type == kRecorder) {
    return kind == kPythonFrontEnd ? "record" : "trigger";
  }
  if (type >= 0 && type <= kLastBuiltIn) {
    return kNames[type];
  }
  // Codes outside 0..13, negative ones included, can only be extra types.
  ExtraTypes& extra = extraTypes();
  std::lock_guard<std::mutex> lock(extra.mutex);
  const auto found = extra.byCode.find(type);
  if (found == extra.byCode.end()) {
    // Does not return, so the iterator used below is valid. The lock is released as the exception
    // leaves.
    throwUnknownModule(type);
  }
  return found->second.name;
}

ModuleType moduleTypeFromName(const std::string& name, FrontEndKind kind) {
  const auto& table = nameTable();
  const auto found = table.find(name);
  if (found != table.end()) {
    // "trigger" is in the table for all front ends, so it has to be turned away here for Python.
    // The other front ends accept both "trigger" and "record".
    if (found->second == kRecorder && kind == kPythonFrontEnd && name != "record") {
      throwUnknownModule(name);
    }
    return found->second;
  }
  ExtraTypes& extra = extraTypes();
  std::lock_guard<std::mutex> lock(extra.mutex);
  // The map is keyed by code, so a name needs a scan. At most one entry can match, because
  // registerModuleTypeForTests removes an older holder of the same name.
  for (const auto& [code, type] : extra.byCode) {
    if (type.name == name) {
      return code;
    }
  }
  throwUnknownModule(name);
}

std::shared_ptr<CoreModule> createModule(ModuleType type, threading::ExceptionCarrier& carrier,
                                         ClientSession& session, const std::string& baseDirectory,
                                         const std::string& saveText) {
  if (type == kRecorder) {
    // A recorder made by code alone gets a duration of 0.0 and flags of 1; a caller wanting other
    // values uses createRecorderModule directly.
    return createRecorderModule(carrier, session, 0.0, 1, baseDirectory, saveText);
  }
  const ModuleMaker maker = makerOf(type);
  // Catches codes that were not registered, and also a built-in code whose replacement maker is an
  // empty function.
  if (!maker) {
    throwUnknownModule(type);
  }
  return startModule(maker(carrier, session, baseDirectory, saveText));
}

std::shared_ptr<CoreModule> createRecorderModule(threading::ExceptionCarrier& carrier,
                                                 ClientSession& session, double duration, int flags,
                                                 const std::string& baseDirectory,
                                                 const std::string& saveText) {
  // makerOf yields a maker here only after replaceModuleMakerForTests was called for code 2.
  // Without one, or with an empty one, the regular recorder is built.
  if (const ModuleMaker replaced = makerOf(kRecorder)) {
    return startModule(replaced(carrier, session, baseDirectory, saveText));
  }
  return startModule(std::make_shared<RecorderModule>(carrier, session, duration, flags,
                                                      baseDirectory, saveText));
}

void registerModuleTypeForTests(ModuleType type, const std::string& name, ModuleMaker maker) {
  // Either clash is refused: code 5 under a new name as well as code 20 named "sweep". Both
  // recorder names are in the table, so they are covered too. No lock is needed yet, as only
  // constant data is read.
  if ((type >= 0 && type <= kLastBuiltIn) || nameTable().count(name) != 0) {
    BOOST_THROW_EXCEPTION(
        Exception("Module type " + std::to_string(type) + " '" + name + "' is built in."));
  }
  ExtraTypes& extra = extraTypes();
  std::lock_guard<std::mutex> lock(extra.mutex);
  // Drops an earlier registration of the same name under whatever code, which keeps names unique
  // for moduleTypeFromName. Registering "x" as 20 and then as 21 leaves only 21. erase returns the
  // next iterator, so the loop header does not advance.
  for (auto it = extra.byCode.begin(); it != extra.byCode.end();) {
    it = it->second.name == name ? extra.byCode.erase(it) : std::next(it);
  }
  // Assignment, unlike emplace, also overwrites an earlier type under this code, its name
  // included.
  extra.byCode[type] = ExtraType{name, std::move(maker)};
}

void replaceModuleMakerForTests(ModuleType type, ModuleMaker maker) {
  // Accepts the whole built-in range with code 2 in it; an extra type is changed by registering it
  // again instead.
  if (type < 0 || type > kLastBuiltIn) {
    throwUnknownModule(type);
  }
  ExtraTypes& extra = extraTypes();
  std::lock_guard<std::mutex> lock(extra.mutex);
  // Affects modules created from now on; those already running stay as they are. A later call for
  // the same code takes the place of this maker.
  extra.builtInReplacements[type] = std::move(maker);
}

}  // namespace qvn
