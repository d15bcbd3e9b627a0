/*
 * Saves both frequency limit tables of a device, overwrites them for an open measurement and
 * writes the saved values back on destruction. Values are read under system/impedance but written
 * under raw/impedance/calib. Every path takes its index from paths_, so the index must be set
 * before a path is resolved.
 */
#include "modules/impedance/open_freq_limits.hpp"

#include "foundation/logging/log_record.hpp"
#include "session/client_session.hpp"

namespace qvn {
namespace {

constexpr int kEntries = 8;

struct Entry {
  const char* table;  // "4T" or "2T"
  int index;
  ValuePair limit;    // {range A, frequency Hz}
};

// The open limits in the order they are written; every entry not listed is {0, 0}.
constexpr Entry kOpenLimits[] = {
    {"4T", 0, {0.01, 10000000}}, {"4T", 1, {0.001, 300000}}, {"4T", 2, {1e-5, 2000}},
    {"2T", 0, {0.01, 10000000}}, {"2T", 1, {0.001, 300000}}, {"2T", 2, {1e-4, 50000}},
    {"2T", 3, {1e-5, 2000}},     {"4T", 3, {0, 0}},
};

// Leaves the placeholders for paths_ to fill: "system/impedance/", "4T" and "freq" give
// "/$device$/system/impedance/freqlimit4T/$index$/freq".
std::string limitPath(const char* base, const char* table, const char* leaf) {
  return std::string("/$device$/") + base + "freqlimit" + table + "/$index$/" + leaf;
}

}  // namespace

SetOpenFreqLimits::SetOpenFreqLimits(ClientSession& session, const std::string& device)
    : session_(session), paths_("device", device) {
  const auto read = [&](const char* table, const char* leaf) {
    return session_.getDouble(NodePath(paths_.resolve(limitPath("system/impedance/", table, leaf))));
  };
  // Saving finishes before the first write, so a read that throws leaves the limits as they were.
  for (int n = 0; n < kEntries; ++n) {
    paths_.set("index", std::to_string(n));
    const double freq4T = read("4T", "freq");
    saved_.freqLimit4T.push_back({read("4T", "range"), freq4T});
    const double freq2T = read("2T", "freq");
    saved_.freqLimit2T.push_back({read("2T", "range"), freq2T});
  }
  for (const Entry& entry : kOpenLimits) {
    writeLimit(entry.table, entry.index, entry.limit);
  }
  // kOpenLimits covers entries 0 to 3 of both tables; these are the rest.
  for (int n = 4; n < kEntries; ++n) {
    writeLimit("4T", n, {0, 0});
    writeLimit("2T", n, {0, 0});
  }
  logging::LogRecord(logging::debug) << "SetOpenFreqLimits: Successfully set frequency limits for open measurement.";
}

SetOpenFreqLimits::~SetOpenFreqLimits() {
  // An exception leaving a destructor would end the program, so it stops here; entries after the
  // failed write are not restored.
  try {
    for (int n = 0; n < kEntries; ++n) {
      writeLimit("4T", n, saved_.freqLimit4T[static_cast<std::size_t>(n)]);
      writeLimit("2T", n, saved_.freqLimit2T[static_cast<std::size_t>(n)]);
    }
    logging::LogRecord(logging::debug) << "SetOpenFreqLimits: Restored original Frequency limits.";
  } catch (...) {
    logging::LogRecord(logging::warning) << "SetOpenFreqLimits: Could not restore original Frequency Limits to nodes.";
  }
}

void SetOpenFreqLimits::writeLimit(const char* table, int index, ValuePair limit) {
  paths_.set("index", std::to_string(index));
  session_.setDouble(NodePath(paths_.resolve(limitPath("raw/impedance/calib/", table, "freq"))), limit.second);
  session_.setDouble(NodePath(paths_.resolve(limitPath("raw/impedance/calib/", table, "range"))), limit.first);
}

}  // namespace qvn
