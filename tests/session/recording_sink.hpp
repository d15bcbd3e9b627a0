/*
 * Turns logged commands into plain text lines that tests can compare. The sink gives each record a
 * fresh writer, the record calls the writer's overloads, and each of those passes its arguments to
 * one formatting helper. The sink then appends the writer's lines to its own list, which grows
 * until a test clears it.
 */
#pragma once

#include <complex>
#include <sstream>
#include <string>
#include <vector>

#include "session/api_command_info.hpp"

namespace qvn::test {

// Notes every writer call as one line: the operation, then its arguments.
class RecordingWriter final : public ApiCommandLogWriterInterface {
 public:
  void writeCommand(ApiCommandCode code) override { note("command", code); }
  void writeCommand(ApiCommandCode code, const std::string& text) override {
    note("command text", code, text);
  }
  void writeCommand(ApiCommandCode code, std::uint64_t count) override {
    note("command count", code, count);
  }
  // Numbers use the stream's default format, so a double shows at most six significant digits: 0.1
  // stays 0.1, but 1234567.0 becomes 1.23457e+06.
  void writeCommand(ApiCommandCode code, double number, std::uint64_t count) override {
    note("command number count", code, number, count);
  }
  void writeCommand(ApiCommandCode code, const std::string& path, std::uint32_t value) override {
    note("command uint32", code, path, value);
  }
  void writeCommand(ApiCommandCode code, const std::string& path, std::int64_t value) override {
    note("command int64", code, path, value);
  }
  void writeCommand(ApiCommandCode code, const std::string& path, double value) override {
    note("command double", code, path, value);
  }
  void writeCommand(ApiCommandCode code, const std::string& path,
                    const std::complex<double>& value) override {
    note("command complex", code, path, value);
  }
  void writeCommand(ApiCommandCode code, const std::string& path,
                    const std::string& value) override {
    note("command string", code, path, value);
  }
  void writeCommand(ApiCommandCode code, const std::string& path,
                    const VectorParams& value) override {
    // Notes a short description in place of the data, such as vector_complex_double_3 for three
    // complex doubles. Two vectors of equal type and length therefore give the same line.
    note("command vector", code, path, makeVectorDummyVar(value));
  }
  void beginList(ApiCommandCode code) override { note("begin list", code); }
  void writeListItem(ApiCommandCode code, const std::string& path, double value) override {
    note("item double", code, path, value);
  }
  void writeListItem(ApiCommandCode code, const std::string& path, std::int64_t value) override {
    note("item int64", code, path, value);
  }
  void writeListItem(ApiCommandCode code, const std::string& path,
                     const std::complex<double>& value) override {
    note("item complex", code, path, value);
  }
  void writeListItem(ApiCommandCode code, const std::string& path,
                     const VectorParams& value) override {
    note("item vector", code, path, makeVectorDummyVar(value));
  }
  void setConnectInfo(const std::string& host, std::uint16_t port,
                      std::uint32_t apiLevel) override {
    note("connect info", host, port, apiLevel);
  }

  std::vector<std::string> calls;

 private:
  // Passes ordinary arguments through by reference. For a command code the plain overload below is
  // the better match and wins.
  template <class T>
  static const T& shown(const T& part) {
    return part;
  }
  static std::string shown(ApiCommandCode code) {
    // Uses a stream of its own because std::hex stays set: on the shared line a count of 500 after
    // the code would come out as 1f4.
    std::ostringstream text;
    text << "0x" << std::hex << static_cast<std::uint32_t>(code);
    return text.str();
  }

  template <class... Parts>
  void note(const char* operation, const Parts&... parts) {
    // The fold below appends the parts from left to right, each after one blank. Text is not
    // quoted or escaped, so an empty string leaves just the blank.
    std::ostringstream line;
    line << operation;
    ((line << " " << shown(parts)), ...);
    calls.push_back(line.str());
  }
};

// Keeps what each consumed record wrote, one writer line per record.
class RecordingSink final : public ApiCommandInfoSink {
 public:
  void consume(const ApiCommandInfo& record) override {
    // A new writer for each record keeps lines of earlier records from being appended again.
    RecordingWriter writer;
    record.write(writer);
    for (const std::string& line : writer.calls) {
      lines.push_back(line);
    }
  }

  std::vector<std::string> lines;
};

}  // namespace qvn::test
