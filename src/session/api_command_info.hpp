#pragma once

#include <complex>
#include <cstdint>
#include <memory>
#include <string>

// The records by which a client session describes each API command to the
// command log, and the codes that select which of them are written.

namespace qvn {

// One command of the log. Every code up to LOG_SET_VECTOR is one bit; the
// transaction codes share bit 30.
enum ApiCommandCode : std::uint32_t {
  LOG_SET_DOUBLE = 0x00000001,
  LOG_SET_INT = 0x00000002,
  LOG_SET_BYTE = 0x00000004,
  LOG_SET_STRING = 0x00000008,
  LOG_SYNC_SET_DOUBLE = 0x00000010,
  LOG_SYNC_SET_INT = 0x00000020,
  LOG_SYNC_SET_BYTE = 0x00000040,
  LOG_SYNC_SET_STRING = 0x00000080,
  LOG_GET_DOUBLE = 0x00000100,
  LOG_GET_INT = 0x00000200,
  LOG_GET_BYTE = 0x00000400,
  LOG_GET_STRING = 0x00000800,
  LOG_GET_DEMOD = 0x00001000,
  LOG_GET_DIO = 0x00002000,
  LOG_GET_AUXIN = 0x00004000,
  LOG_GET_COMPLEX = 0x00008000,
  LOG_LISTNODES = 0x00010000,
  LOG_SUBSCRIBE = 0x00020000,
  LOG_UNSUBSCRIBE = 0x00040000,
  LOG_GET_AS_EVENT = 0x00080000,
  LOG_UPDATE = 0x00100000,
  LOG_POLL_EVENT = 0x00200000,
  LOG_POLL = 0x00400000,
  LOG_CONNECT_DEVICE = 0x00800000,
  LOG_DISCONNECT_DEVICE = 0x01000000,
  LOG_SYNC = 0x02000000,
  LOG_ECHO_DEVICE = 0x04000000,
  LOG_GET = 0x08000000,
  LOG_SET_COMPLEX = 0x10000000,
  LOG_SET_VECTOR = 0x20000000,
  LOG_TRANSACTION_BEGIN = 0x40000000,
  LOG_TRANSACTION_END = 0x40000001,
  LOG_TRANSACTION_ITEM = 0x40000002,
};

// Command masks: sets of code bits.
inline constexpr std::uint32_t LOG_NONE = 0x00000000;
inline constexpr std::uint32_t LOG_ALL = 0xffffffff;

// The dialects of the log.
enum ApiLogStyle : std::int32_t {
  LOG_STYLE_TELNET = 0,
  LOG_STYLE_MATLAB = 1,
  LOG_STYLE_PYTHON = 2,
  LOG_STYLE_DOTNET = 3,
};

// The highest set bit of the code; 0 for 0.
std::uint32_t highestSetBit(std::uint32_t code);
// Whether the mask selects the code: by the code's highest set bit, so that
// one bit selects all transaction codes. Code 0 is always selected.
bool isCommandSelected(std::uint32_t mask, std::uint32_t code);

// A vector value as the log shows it: its type and size, never its data.
struct VectorParams {
  std::int32_t elementType = 0;
  std::uint64_t count = 0;
};

// "vector_<type name or unknown>_<count>", the made-up variable that stands
// for a vector's data in the log.
std::string makeVectorDummyVar(const VectorParams& params);

// Receives each record's fields; one call per record. Implemented by the
// command log's ApiCommandLogWriter and by recorders in tests. Never owned
// through this interface.
class ApiCommandLogWriterInterface {
 public:
  virtual void writeCommand(ApiCommandCode code) = 0;
  virtual void writeCommand(ApiCommandCode code, const std::string& text) = 0;
  virtual void writeCommand(ApiCommandCode code, std::uint64_t count) = 0;
  virtual void writeCommand(ApiCommandCode code, double number, std::uint64_t count) = 0;
  virtual void writeCommand(ApiCommandCode code, const std::string& path, std::uint32_t value) = 0;
  virtual void writeCommand(ApiCommandCode code, const std::string& path, std::int64_t value) = 0;
  virtual void writeCommand(ApiCommandCode code, const std::string& path, double value) = 0;
  virtual void writeCommand(ApiCommandCode code, const std::string& path,
                            const std::complex<double>& value) = 0;
  virtual void writeCommand(ApiCommandCode code, const std::string& path,
                            const std::string& value) = 0;
  virtual void writeCommand(ApiCommandCode code, const std::string& path,
                            const VectorParams& value) = 0;
  virtual void beginList(ApiCommandCode code) = 0;
  virtual void writeListItem(ApiCommandCode code, const std::string& path, double value) = 0;
  virtual void writeListItem(ApiCommandCode code, const std::string& path, std::int64_t value) = 0;
  virtual void writeListItem(ApiCommandCode code, const std::string& path,
                             const std::complex<double>& value) = 0;
  virtual void writeListItem(ApiCommandCode code, const std::string& path,
                             const VectorParams& value) = 0;
  // Stored for the connect line; writes nothing at once.
  virtual void setConnectInfo(const std::string& host, std::uint16_t port,
                              std::uint32_t apiLevel) = 0;

 protected:
  ApiCommandLogWriterInterface() = default;
  ApiCommandLogWriterInterface(const ApiCommandLogWriterInterface&) = default;
  ApiCommandLogWriterInterface& operator=(const ApiCommandLogWriterInterface&) = default;
  ~ApiCommandLogWriterInterface() = default;
};

// One command, built on the stack of the session just before it is sent.
class ApiCommandInfo {
 public:
  explicit ApiCommandInfo(ApiCommandCode code) : code(code) {}
  virtual ~ApiCommandInfo() = default;
  ApiCommandInfo(const ApiCommandInfo&) = delete;
  ApiCommandInfo& operator=(const ApiCommandInfo&) = delete;

  // Hands the fields to exactly one operation of the writer.
  virtual void write(ApiCommandLogWriterInterface& writer) const = 0;
  // The same change as a single command; empty for every kind but a list item.
  virtual std::unique_ptr<ApiCommandInfo> makeSingleCommand() const { return nullptr; }

  ApiCommandCode code;
};

// A command on a path with one value; T is std::uint32_t, std::int64_t,
// double, std::complex<double>, std::string or VectorParams.
template <class T>
class GenericApiCommandInfo final : public ApiCommandInfo {
 public:
  GenericApiCommandInfo(ApiCommandCode code, std::string path, T value)
      : ApiCommandInfo(code), path(std::move(path)), value(std::move(value)) {}

  void write(ApiCommandLogWriterInterface& writer) const override {
    writer.writeCommand(code, path, value);
  }

  std::string path;
  T value;
};

// A command with its code and at most a count, a number and a count, or a text.
class BasicApiCommandInfo final : public ApiCommandInfo {
 public:
  explicit BasicApiCommandInfo(ApiCommandCode code);
  BasicApiCommandInfo(ApiCommandCode code, std::uint64_t count);
  BasicApiCommandInfo(ApiCommandCode code, double number, std::uint64_t count);
  BasicApiCommandInfo(ApiCommandCode code, std::string text);

  void write(ApiCommandLogWriterInterface& writer) const override;

  enum class Payload { none, count, numberAndCount, text };
  Payload payload;
  std::uint64_t count = 0;
  double number = 0;
  std::string text;
};

class BeginTransactionInfo final : public ApiCommandInfo {
 public:
  explicit BeginTransactionInfo(ApiCommandCode code = LOG_TRANSACTION_BEGIN)
      : ApiCommandInfo(code) {}

  void write(ApiCommandLogWriterInterface& writer) const override { writer.beginList(code); }
};

// The server a session connected to; carries no command code.
class ConnectServerInfo final : public ApiCommandInfo {
 public:
  ConnectServerInfo(std::string host, std::int32_t port, std::uint32_t apiLevel)
      : ApiCommandInfo(ApiCommandCode{}), host(std::move(host)), port(port), apiLevel(apiLevel) {}

  void write(ApiCommandLogWriterInterface& writer) const override {
    writer.setConnectInfo(host, static_cast<std::uint16_t>(port), apiLevel);
  }

  std::string host;
  std::int32_t port;
  std::uint32_t apiLevel;
};

// A set inside a transaction; T is double, std::int64_t,
// std::complex<double> or VectorParams.
template <class T>
class NodeValListItem final : public ApiCommandInfo {
 public:
  NodeValListItem(ApiCommandCode code, std::string path, T value)
      : ApiCommandInfo(code), path(std::move(path)), value(std::move(value)) {}

  void write(ApiCommandLogWriterInterface& writer) const override {
    writer.writeListItem(code, path, value);
  }
  // The plain set of the same value.
  std::unique_ptr<ApiCommandInfo> makeSingleCommand() const override;

  std::string path;
  T value;
};

extern template class NodeValListItem<double>;
extern template class NodeValListItem<std::int64_t>;
extern template class NodeValListItem<std::complex<double>>;
extern template class NodeValListItem<VectorParams>;

// Receives the records of a session. The owner destroys it as its concrete
// class.
class ApiCommandInfoSink {
 public:
  // The record lives for the call only.
  virtual void consume(const ApiCommandInfo& record) = 0;

 protected:
  ApiCommandInfoSink() = default;
  ApiCommandInfoSink(const ApiCommandInfoSink&) = default;
  ApiCommandInfoSink& operator=(const ApiCommandInfoSink&) = default;
  ~ApiCommandInfoSink() = default;
};

}  // namespace qvn
