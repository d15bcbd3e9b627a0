/*
 * Holds, per record type, the column names, the description columns and the function that writes a
 * row. The CSV visitor looks these up through Record<T>: it writes the names at the top of a file,
 * then the chunk number followed by row for each record, and hands signals to CSVFile::describe at
 * the end. Within a table the three parts must agree in number and order by hand, with row one
 * field shorter because the chunk number comes from the caller. HeaderLines tells how many lines
 * the names count for.
 */
#pragma once

#include <cstdint>
#include <iterator>
#include <string>

#include "nodedata/event_records.hpp"
#include "nodedata/sample_records.hpp"
#include "nodedata/scalar_records.hpp"
#include "save/csv/csv_line.hpp"
#include "save/csv/csv_structure.hpp"

// The CSV layout of each sample and value type: its column names, the line
// of one record, and the columns the structure description lists. One table
// per type, so that the header, the row and the description cannot drift
// apart.
namespace qvn::csv {

// These two open the signal lists; types without a timestamp use the chunk signal alone. A change
// here shows in the description of every type that lists them, but not in the column names, which
// each table spells out.
inline constexpr CsvSignal kChunkSignal{"chunk", "uint64", "-"};
inline constexpr CsvSignal kTimestampSignal{"timestamp", "uint64", "ts"};

// Declared without a body on purpose of lookup: using a type that has no table below stops the
// compilation instead of writing an unlabelled row.
template <class T>
struct Record;

// Takes the array by reference so that the loop knows its length; a plain pointer would not
// compile here. The line is left open, and the caller ends it with writeLine, which also counts
// it.
template <class Columns>
void writeNames(CsvLine& line, const Columns& names) {
  for (const char* name : names) {
    line.nameField(name);
  }
}

// Six columns, of which row writes five. Both time values are written as plain ticks, the reply's
// own before the sample's.
template <>
struct Record<CoreAsyncReply> {
  static constexpr const char* columns[] = {"chunk", "timestamp", "sampletimestamp", "command", "resultcode", "tag"};
  static constexpr const char* description = "CoreAsyncReply";
  static constexpr CsvSignal signals[] = {kChunkSignal, kTimestampSignal,
                                          {"sampletimestamp", "uint64", "samplets"},
                                          {"command", "uint32", "command"},
                                          {"resultcode", "uint32", "resultcode"},
                                          {"tag", "uint32", "tag"}};
  static void row(CsvLine& line, const CoreAsyncReply& r) {
    line.unsignedField(r.timestamp);
    line.unsignedField(r.sampletimestamp);
    line.unsignedField(r.command);
    line.signedField(r.resultcode);
    line.unsignedField(r.tag);
  }
};

// The file columns are ch0 and ch1, while the description calls the same two values "aux input 1"
// and "aux input 2", so the numbering differs by one between them.
template <>
struct Record<CoreAuxInSample> {
  static constexpr const char* columns[] = {"chunk", "timestamp", "ch0", "ch1"};
  static constexpr const char* description = "qvAuxInSample";
  static constexpr CsvSignal signals[] = {kChunkSignal, kTimestampSignal,
                                          {"aux input 1", "double", "ch0"},
                                          {"aux input 2", "double", "ch1"}};
  static void row(CsvLine& line, const CoreAuxInSample& r) {
    line.unsignedField(r.timestamp);
    line.realField(r.ch0);
    line.realField(r.ch1);
  }
};

// The value is split into two real columns instead of using CsvLine::complexField, so each part
// can be read as a number. Both parts share one signal name; their order, real before imaginary,
// tells them apart.
template <>
struct Record<CoreComplex> {
  static constexpr const char* columns[] = {"chunk", "timestamp", "real", "imag"};
  static constexpr const char* description = "qvData CoreComplex";
  static constexpr CsvSignal signals[] = {kChunkSignal, kTimestampSignal,
                                          {"double", "double", "-"},
                                          {"double", "double", "-"}};
  static void row(CsvLine& line, const CoreComplex& r) {
    line.unsignedField(r.timestamp);
    line.realField(r.value.real());
    line.realField(r.value.imag());
  }
};

// The counter goes through signedField because it can be negative, as its int32 signal type says;
// an unsigned field would turn -1 into 18446744073709551615.
template <>
struct Record<CoreCounterSample> {
  static constexpr const char* columns[] = {"chunk", "timestamp", "counter", "trigger"};
  static constexpr const char* description = "counter sample";
  static constexpr CsvSignal signals[] = {kChunkSignal, kTimestampSignal,
                                          {"counter", "int32", "counter"},
                                          {"trigger", "uint32", "trigger"}};
  static void row(CsvLine& line, const CoreCounterSample& r) {
    line.unsignedField(r.timestamp);
    line.signedField(r.counter);
    line.unsignedField(r.trigger);
  }
};

// Ten columns, of which row writes nine. The digital value is named "dio" in the file and "bits"
// in the description, so the two must be matched by position and not by name.
template <>
struct Record<CoreDemodSample> {
  static constexpr const char* columns[] = {"chunk", "timestamp", "x", "y", "freq", "phase",
                                            "dio", "trigger", "auxin0", "auxin1"};
  static constexpr const char* description = "demod sample";
  static constexpr CsvSignal signals[] = {kChunkSignal, kTimestampSignal,
                                          {"in-phase value", "double", "x"},
                                          {"out-of-phase value", "double", "y"},
                                          {"frequency", "double", "freq"},
                                          {"oscillator phase", "double", "phase"},
                                          {"digital", "uint32", "bits"},
                                          {"trigger", "uint32", "trigger"},
                                          {"aux input 1", "double", "auxin0"},
                                          {"aux input 2", "double", "auxin1"}};
  static void row(CsvLine& line, const CoreDemodSample& r) {
    line.unsignedField(r.timestamp);
    line.realField(r.x);
    line.realField(r.y);
    // Six digits would lose small changes of a high frequency: 10000000.123 would be written as
    // "1e+07", while 14 digits keep it as "10000000.123". The other reals of the row use the
    // default of six.
    line.realField(r.frequency, 14);
    line.realField(r.phase);
    line.unsignedField(r.dio);
    line.unsignedField(r.trigger);
    line.realField(r.auxin0);
    line.realField(r.auxin1);
  }
};

// The column is called "bits" although the value comes from the dio member; the demodulator table
// above uses "dio" for its file column.
template <>
struct Record<CoreDioSample> {
  static constexpr const char* columns[] = {"chunk", "timestamp", "bits"};
  static constexpr const char* description = "qvDio sample";
  static constexpr CsvSignal signals[] = {kChunkSignal, kTimestampSignal,
                                          {"value", "uint32", "bits"}};
  static void row(CsvLine& line, const CoreDioSample& r) {
    line.unsignedField(r.timestamp);
    line.unsignedField(r.dio);
  }
};

// The value has the default six significant digits, so 0.123456789 is written as 0.123457.
template <>
struct Record<CoreDouble> {
  static constexpr const char* columns[] = {"chunk", "timestamp", "value"};
  static constexpr const char* description = "qvData CoreDouble";
  static constexpr CsvSignal signals[] = {kChunkSignal, kTimestampSignal,
                                          {"double", "double", "-"}};
  static void row(CsvLine& line, const CoreDouble& r) {
    line.unsignedField(r.timestamp);
    line.realField(r.value);
  }
};

// Twelve columns, of which row writes eleven. The complex z fills two of them, realz and imagz,
// which is why the row has one field more than the members it reads.
template <>
struct Record<CoreImpedanceSample> {
  static constexpr const char* columns[] = {"chunk", "timestamp", "realz", "imagz", "freq",
                                            "phase", "flags", "trigger", "param0", "param1",
                                            "drive", "bias"};
  static constexpr const char* description = "impedance sample";
  static constexpr CsvSignal signals[] = {kChunkSignal, kTimestampSignal,
                                          {"in-phase value", "double", "realz"},
                                          {"out-of-phase value", "double", "imagz"},
                                          {"frequency", "double", "freq"},
                                          {"oscillator phase", "double", "phase"},
                                          {"flags", "uint32", "flags"},
                                          {"trigger", "uint32", "trigger"},
                                          {"parameter 1", "double", "param0"},
                                          {"parameter 2", "double", "param1"},
                                          {"drive", "double", "drive"},
                                          {"bias", "double", "bias"}};
  static void row(CsvLine& line, const CoreImpedanceSample& r) {
    line.unsignedField(r.timestamp);
    line.realField(r.z.real());
    line.realField(r.z.imag());
    // Written with 14 digits for the same reason as the demodulator frequency.
    line.realField(r.frequency, 14);
    line.realField(r.phase);
    line.unsignedField(r.flags);
    line.unsignedField(r.trigger);
    line.realField(r.param0);
    line.realField(r.param1);
    line.realField(r.drive);
    line.realField(r.bias);
  }
};

// The value is signed, unlike the plain std::uint64_t table, and it has a timestamp column of its
// own.
template <>
struct Record<CoreInteger> {
  static constexpr const char* columns[] = {"chunk", "timestamp", "value"};
  static constexpr const char* description = "qvData CoreInteger";
  static constexpr CsvSignal signals[] = {kChunkSignal, kTimestampSignal,
                                          {"value", "int64", "-"}};
  static void row(CsvLine& line, const CoreInteger& r) {
    line.unsignedField(r.timestamp);
    line.signedField(r.value);
  }
};

template <>
struct Record<CoreString> {
  static constexpr const char* columns[] = {"chunk", "timestamp", "value"};
  static constexpr const char* description = "qvData CoreString";
  static constexpr CsvSignal signals[] = {kChunkSignal, kTimestampSignal,
                                          {"string", "string", "-"}};
  // The header line of text nodes counts as two lines.
  static constexpr std::uint64_t headerLines = 2;
  // The text may contain the separator, quotes or line breaks, so it goes through textField. A
  // break inside the quotes spreads the record over several lines of the file, yet writeLine
  // counts it as one.
  static void row(CsvLine& line, const CoreString& r) {
    line.unsignedField(r.timestamp);
    line.textField(r.value);
  }
};

// The name is free text and is quoted when needed; the action is written as its bare number.
template <>
struct Record<CoreTreeChange> {
  static constexpr const char* columns[] = {"chunk", "timestamp", "action", "name"};
  static constexpr const char* description = "CoreTreeChange";
  static constexpr CsvSignal signals[] = {kChunkSignal, kTimestampSignal,
                                          {"action", "uint32", "action"},
                                          {"name", "string", "name"}};
  static void row(CsvLine& line, const CoreTreeChange& r) {
    line.unsignedField(r.timestamp);
    line.unsignedField(r.action);
    line.textField(r.name);
  }
};

// Eight columns, of which row writes seven. The file names here are in mixed case, "timeStamp"
// instead of the "timestamp" of the other tables, so a reader that looks columns up by name must
// allow for both.
template <>
struct Record<CoreTriggerSample> {
  static constexpr const char* columns[] = {"chunk", "timeStamp", "sampleTick", "trigger",
                                            "missedTriggers", "awgTrigger", "dio",
                                            "sequenceIndex"};
  static constexpr const char* description = "trigger sample";
  static constexpr CsvSignal signals[] = {kChunkSignal, kTimestampSignal,
                                          {"sample tick", "uint64", "tick"},
                                          {"trigger", "uint32", "trigger"},
                                          {"missed triggers", "uint32", "missedtriggers"},
                                          {"awg trigger", "uint32", "awgtrigger"},
                                          {"dio", "uint32", "dio"},
                                          {"sequence index", "uint32", "sequenceindex"}};
  static void row(CsvLine& line, const CoreTriggerSample& r) {
    line.unsignedField(r.timestamp);
    line.unsignedField(r.sampletick);
    line.unsignedField(r.trigger);
    line.unsignedField(r.missedtriggers);
    line.unsignedField(r.awgtrigger);
    line.unsignedField(r.dio);
    line.unsignedField(r.sequenceindex);
  }
};

// A plain string has no timestamp, so the value directly follows the chunk number.
template <>
struct Record<std::string> {
  static constexpr const char* columns[] = {"chunk", "value"};
  static constexpr const char* description = "qvData string";
  static constexpr CsvSignal signals[] = {kChunkSignal, {"string", "string", "-"}};
  // With a limit of 10 lines the names leave room for 8 records instead of 9. This changes the
  // count alone; a single line of names is written.
  static constexpr std::uint64_t headerLines = 2;
  static void row(CsvLine& line, const std::string& r) { line.textField(r); }
};

// The number has no timestamp either. It is taken by value, as it is no larger than a reference.
template <>
struct Record<std::uint64_t> {
  static constexpr const char* columns[] = {"chunk", "value"};
  static constexpr const char* description = "qvData uint64_t";
  static constexpr CsvSignal signals[] = {kChunkSignal, {"value", "uint64", "-"}};
  static void row(CsvLine& line, std::uint64_t r) { line.unsignedField(r); }
};

// The general case, used by each table that declares no headerLines: the names count as the one
// line they take.
template <class T, class = void>
struct HeaderLines {
  static constexpr std::uint64_t value = 1;
};
// Chosen when Record<T>::headerLines exists. If it does not, forming the void_t type fails
// silently and the general case applies, so a table opts in merely by declaring the member.
template <class T>
struct HeaderLines<T, std::void_t<decltype(Record<T>::headerLines)>> {
  static constexpr std::uint64_t value = Record<T>::headerLines;
};

}  // namespace qvn::csv
