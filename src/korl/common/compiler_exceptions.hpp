#pragma once

#include <cstddef>
#include <cstdint>
#include <exception>
#include <string>
#include <utility>

#include <boost/throw_exception.hpp>

// One exception class per compiler stage, so that the stage above tells
// failures apart by type. Each owns its message and answers what() with a
// fixed class text when the message is empty. None carries a result code:
// that belongs to QVAWGCompilerException of the library's own tree.
// CompilerException and ValueException are thrown with BOOST_THROW_EXCEPTION,
// so that the compile pass's handlers can clone and rethrow them.

namespace qvn::korl {

#define QVN_KORL_EXCEPTION_MESSAGE(Name, defaultText)                          \
 public:                                                                       \
  const char* what() const noexcept override {                                 \
    return message_.empty() ? defaultText : message_.c_str();                  \
  }                                                                            \
                                                                               \
 private:                                                                      \
  std::string message_

#define QVN_KORL_EXCEPTION(Name, defaultText)                                  \
  class Name : public std::exception {                                         \
   public:                                                                     \
    explicit Name(std::string message) : message_(std::move(message)) {}       \
    QVN_KORL_EXCEPTION_MESSAGE(Name, defaultText);                             \
  }

QVN_KORL_EXCEPTION(CompilerException, "Compiler Exception");
QVN_KORL_EXCEPTION(ValueException, "Value Exception");
QVN_KORL_EXCEPTION(VarTypeException, "VarType Exception");
QVN_KORL_EXCEPTION(ResourcesException, "Resource Exception");
QVN_KORL_EXCEPTION(CustomFunctionsException, "CustomFunctions Exception");
QVN_KORL_EXCEPTION(MathCompilerException, "MathCompiler Exception");
QVN_KORL_EXCEPTION(WaveformGeneratorException, "WaveformGenerator Exception");
QVN_KORL_EXCEPTION(WavetableException, "Wavetable Exception");
QVN_KORL_EXCEPTION(TimingAnalysisException, "TimingAnalysis Exception");
QVN_KORL_EXCEPTION(CacheException, "Cache Exception");
QVN_KORL_EXCEPTION(CsvException, "CSV Exception");

// A failure of the ELF reader; the text always begins with "ELF Exception".
class ElfException : public std::exception {
 public:
  explicit ElfException(const std::string& message)
      : message_(message.empty() ? "ELF Exception" : "ELF Exception: " + message) {}
  const char* what() const noexcept override { return message_.c_str(); }

 private:
  std::string message_;
};

// An instruction the optimiser cannot place, at its source line (negative:
// unknown).
class OptimizeException : public std::exception {
 public:
  OptimizeException(std::string message, std::int32_t line)
      : message_(std::move(message)), line_(line) {}
  std::int32_t line() const { return line_; }
  QVN_KORL_EXCEPTION_MESSAGE(OptimizeException, "Optimize Exception");
  std::int32_t line_;
};

// A bad argument value of a waveform builtin, at its position.
class WaveformGeneratorValueException : public std::exception {
 public:
  WaveformGeneratorValueException(std::string message, std::size_t index)
      : message_(std::move(message)), index_(index) {}
  std::size_t index() const { return index_; }
  QVN_KORL_EXCEPTION_MESSAGE(WaveformGeneratorValueException,
                             "WaveformGenerator Value Exception");
  std::size_t index_;
};

// The position of a builtin's bad argument value that blames none of them.
inline constexpr std::size_t kNoArgument = static_cast<std::size_t>(-1);

// A bad argument value of a builtin, at its position in the call counted
// from 0; the call evaluator names the variable that held it before it
// passes the error on.
class CustomFunctionsValueException : public std::exception {
 public:
  CustomFunctionsValueException(std::string message, std::size_t index)
      : message_(std::move(message)), index_(index) {}
  std::size_t index() const { return index_; }
  std::string variableName() const { return variableName_; }
  void setVariableName(std::string name) { variableName_ = std::move(name); }
  QVN_KORL_EXCEPTION_MESSAGE(CustomFunctionsValueException, "CustomFunctions Exception");
  std::size_t index_;
  std::string variableName_;
};

#undef QVN_KORL_EXCEPTION
#undef QVN_KORL_EXCEPTION_MESSAGE

}  // namespace qvn::korl
