#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "foundation/transfer_callbacks.hpp"
#include "korl/common/awg_compiler_config.hpp"

namespace qvn::korl {

// The compiler facade as its drivers use it: one object per compilation of
// one program for one AWG core, built from a configuration that must
// outlive it. Calling order: optionally setCancelCallback; loadWaveFiles;
// one compileFile or compileString; writeElfFile; messages at any time.
// Every failure is a QVAWGCompilerException.
class AWGCompilerInterface {
 public:
  virtual ~AWGCompilerInterface() = default;
  // Kept by weak reference; the caller keeps the callback alive.
  virtual void setCancelCallback(const std::shared_ptr<CancelCallback>& callback) = 0;
  virtual void loadWaveFiles(const std::vector<std::string>& paths) = 0;
  virtual void compileFile(const std::string& path) = 0;
  virtual void compileString(const std::string& source) = 0;
  virtual void writeElfFile(const std::string& path) = 0;
  // The compiler's messages, one per line; empty when there were none.
  virtual std::string messages() const = 0;
};

// Builds the compiler for one core from its configuration.
using AWGCompilerMaker =
    std::function<std::unique_ptr<AWGCompilerInterface>(const AWGCompilerConfig& config)>;

}  // namespace qvn::korl
