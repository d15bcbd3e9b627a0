/*
 * Starts, restarts and stops logging by connecting sinks to the core and removing them, with the
 * current sinks, name and path kept in one shared state. initLogging connects the counting sink
 * and the console, turns logging on and then tries the file; initFileLogging has makeLogDirectory
 * choose the folder, thins out old files and only then connects its sink. stopLogging undoes all
 * this, and setLogPath runs a stop and a start in a row. The public functions lock the same mutex
 * and call one another, so it has to be recursive.
 */
#include "foundation/logging/log_setup.hpp"

#include <algorithm>
#include <array>
#include <cstdlib>
#include <exception>
#include <iostream>
#include <mutex>
#include <utility>
#include <vector>

#include <boost/core/null_deleter.hpp>
#include <boost/filesystem/operations.hpp>
#include <boost/log/core/core.hpp>
#include <boost/log/sinks/basic_sink_backend.hpp>
#include <boost/log/sinks/sync_frontend.hpp>
#include <boost/log/sinks/text_file_backend.hpp>
#include <boost/log/sinks/text_ostream_backend.hpp>

#include "foundation/filesystem/directories.hpp"
#include "foundation/filesystem/user_folder.hpp"
#include "foundation/logging/log_format.hpp"
#include "foundation/logging/log_level.hpp"
#include "foundation/logging/log_record.hpp"
#include "foundation/text_escaping.hpp"

namespace qvn::logging {

namespace detail {

// Counts the records of each severity trace..fatal; it accepts every record,
// so each record opened while logging runs draws a line number.
class StatisticsLoggerBackend
    : public boost::log::sinks::basic_sink_backend<boost::log::sinks::synchronized_feeding> {
 public:
  // The front end feeds this back end one record at a time, so the counters need no lock. The
  // range test keeps the index within the seven slots.
  void consume(const boost::log::record_view& record) {
    auto severity = record.attribute_values()["Severity"].extract<Severity>();
    if (severity && *severity >= trace && *severity <= fatal) {
      ++counts_[static_cast<std::size_t>(*severity)];
    }
  }

 private:
  std::array<std::uint64_t, 7> counts_{};
};

}  // namespace detail

namespace {

namespace sinks = boost::log::sinks;
namespace keywords = boost::log::keywords;
namespace fs = boost::filesystem;

using StatisticsSink = sinks::synchronous_sink<detail::StatisticsLoggerBackend>;
using ConsoleSink = sinks::synchronous_sink<sinks::text_ostream_backend>;
using FileSink = sinks::synchronous_sink<sinks::text_file_backend>;

constexpr std::uintmax_t kRotationSize = 102400;
// About 163 full files of 102,400 bytes reach this limit, so the limit of 512 files matters mainly
// when many files are small, as after short runs.
constexpr std::uintmax_t kMaxCollectedSize = 16 * 1024 * 1024;
constexpr std::uintmax_t kMinFreeSpace = 100 * 1024 * 1024;
constexpr std::size_t kMaxFiles = 512;

// The name is that of the last file sink connected, and setLogPath restarts with it. The pointers
// are kept so that a later start-up can take exactly its own earlier sink out of the core.
struct SetupState {
  std::recursive_mutex mutex;
  std::string name;
  std::string logPath;
  LogFolderBases bases;
  boost::shared_ptr<StatisticsSink> statistics;
  boost::shared_ptr<ConsoleSink> console;
  boost::shared_ptr<FileSink> file;
};

SetupState& state() {
  static SetupState instance;
  return instance;
}

// Swaps in a sink of one kind, taking the previous one of that kind out of the core.
template <class Sink>
void replaceSink(boost::shared_ptr<Sink>& slot, boost::shared_ptr<Sink> sink) {
  // The old sink leaves before the new one joins, so no record is written by both; a record pushed
  // in between misses this kind of sink. An empty new sink simply disconnects the old one.
  auto core = boost::log::core::get();
  if (slot) {
    core->remove_sink(slot);
  }
  slot = std::move(sink);
  if (slot) {
    core->add_sink(slot);
  }
}

bool isLogFileName(const std::string& name, const std::string& file) {
  // <name>_<8 date digits>_<counter of 5 or more digits>.log
  const std::string prefix = name + "_";
  const std::string suffix = ".log";
  // The length test also guards the indexing below: it leaves at least 14 characters in the
  // middle, so position 8 and the range from 9 exist. For the name "core",
  // "core_20240131_00012.log" just meets the minimum of 23 characters, and its middle is
  // "20240131_00012".
  if (file.size() < prefix.size() + 8 + 1 + 5 + suffix.size() ||
      file.compare(0, prefix.size(), prefix) != 0 ||
      file.compare(file.size() - suffix.size(), suffix.size(), suffix) != 0) {
    return false;
  }
  const std::string middle =
      file.substr(prefix.size(), file.size() - prefix.size() - suffix.size());
  const auto isDigit = [](char c) { return c >= '0' && c <= '9'; };
  return middle[8] == '_' && std::all_of(middle.begin(), middle.begin() + 8, isDigit) &&
         std::all_of(middle.begin() + 9, middle.end(), isDigit);
}

fs::path defaultLogDirectory(const std::string& name) {
  const fs::path& base = state().bases.temp;
  return temporaryFolder(base.empty() ? fs::path("/tmp") : base) / "Quorvane" / "Orvion" /
         (name + "Log");
}

fs::path workingDirectory() {
  const fs::path& base = state().bases.working;
  return base.empty() ? fs::initial_path() : base;
}

// The folder itself, or the working-directory fallback; empty when neither can be made.
fs::path createLogDirectory(const std::string& name, const fs::path& dir) {
  boost::system::error_code error;
  createDirectories(dir, error);
  if (!error) {
    return dir;
  }
  std::cerr << "Warning: Could not create directory '" << quotedPath(dir)
            << "'. Will try to log into the local directory.\n";
  const fs::path fallback = workingDirectory() / (name + "Log");
  createDirectory(fallback, error);
  if (error) {
    std::cerr << "Warning: Could not get create directory '" << quotedPath(fallback)
              << "'. Will not be able to create the log file.\n";
    return {};
  }
  return fallback;
}

boost::shared_ptr<FileSink> makeFileSink(const std::string& name, const fs::path& dir) {
  // The date and a counter of at least five digits make up the file name. Auto-flush writes each
  // record out at once, so little is lost if the process dies. Final rotation hands the last file
  // to the collector when the sink goes, so that it too counts towards the limits set below.
  auto sink = boost::make_shared<FileSink>(
      keywords::file_name = (dir / (name + "_%Y%m%d_%5N.log")).string(),
      keywords::rotation_size = kRotationSize, keywords::open_mode = std::ios_base::out,
      keywords::auto_flush = true, keywords::enable_final_rotation = true);
  sink->locked_backend()->set_file_collector(sinks::file::make_collector(
      keywords::target = dir, keywords::max_size = kMaxCollectedSize,
      keywords::min_free_space = kMinFreeSpace, keywords::max_files = kMaxFiles));
  return sink;
}

// However many start-ups there are, one exit handler is registered. Exit handlers and static
// destructors run in reverse order, and initLogging has already used the shared state by the time
// it calls this, so that state still exists when stopLogging runs at exit.
void registerStopAtUnload() {
  static std::once_flag once;
  std::call_once(once, [] { std::atexit(&stopLogging); });
}

}  // namespace

void setLogFolderBases(LogFolderBases bases) {
  std::lock_guard<std::recursive_mutex> lock(state().mutex);
  state().bases = std::move(bases);
}

bool initLogging(const std::string& name, const std::string& logDirectory, bool fileLogging) {
  std::lock_guard<std::recursive_mutex> lock(state().mutex);
  try {
    auto core = boost::log::core::get();
    // Done at the first start-up only, and the thread that makes it is the one named "main".
    // stopLogging leaves the attributes in place, so record numbers run on across a restart.
    if (core->get_global_attributes().empty()) {
      addCommonAttributes();
      setThreadName("main");
    }
    initStatisticsLogging();
    initConsoleLogging();
    // Turned on before the file part, so a failure there still leaves the console working.
    core->set_logging_enabled(true);
  } catch (const std::exception& e) {
    std::cerr << "Error: Caught exception '" << e.what() << "' during console logging start."
              << std::endl;
    return false;
  }
  if (fileLogging) {
    try {
      initFileLogging(name, logDirectory);
    } catch (const std::exception& e) {
      std::cerr << "Warning: Caught exception '" << e.what()
                << "' during file logging start. Will not log to file." << std::endl;
    }
    registerStopAtUnload();
  }
  return true;
}

bool initLogging(const std::string& name) { return initLogging(name, getLogPath(), true); }

void initStatisticsLogging() {
  std::lock_guard<std::recursive_mutex> lock(state().mutex);
  replaceSink(state().statistics, boost::make_shared<StatisticsSink>());
}

void initConsoleLogging() {
  std::lock_guard<std::recursive_mutex> lock(state().mutex);
  auto sink = boost::make_shared<ConsoleSink>();
  // std::clog is not owned here, so the shared pointer is given a deleter that does nothing.
  sink->locked_backend()->add_stream(
      boost::shared_ptr<std::ostream>(&std::clog, boost::null_deleter()));
  // The threshold is passed as a function, not a value, so later changes apply without
  // reconnecting the sink. Layout and filter are in place before the sink joins the core.
  setSinkFormat(*sink, &consoleLogLevel, kConsoleTimeFormat);
  replaceSink(state().console, std::move(sink));
}

void initFileLogging(const std::string& name, const std::string& logDirectory) {
  std::lock_guard<std::recursive_mutex> lock(state().mutex);
  // The earlier file is closed and collected first, so the new counter passes it.
  replaceSink(state().file, {});
  const fs::path dir = makeLogDirectory(name, logDirectory);
  // Without a usable folder the file sink stays disconnected and the stored name is left alone,
  // while makeLogDirectory may already have changed the stored path.
  if (dir.empty()) {
    return;
  }
  auto sink = makeFileSink(name, dir);
  // Old files go before the scan, so the collector takes in at most 512 of them.
  removeOldLogFiles(name, dir);
  // Takes files left by earlier runs into the collector's limits and moves the counter past them:
  // with 00007 as the highest, the next file gets 00008. It needs the collector set in
  // makeFileSink and must come before the first record opens a file.
  sink->locked_backend()->scan_for_files(sinks::file::scan_matching, true);
  setSinkFormat(*sink, &fileLogLevel, kFileTimeFormat);
  sink->locked_backend()->flush();
  replaceSink(state().file, std::move(sink));
  std::cout << "Will log to directory '" << dir.string() << "'" << std::endl;
  state().name = name;
}

fs::path makeLogDirectory(const std::string& name, const std::string& logDirectory) {
  std::lock_guard<std::recursive_mutex> lock(state().mutex);
  fs::path dir(logDirectory);
  if (dir.empty()) {
    try {
      dir = defaultLogDirectory(name);
    } catch (const std::exception&) {
      std::cerr
          << "Warning: Could not get system temp path. Will not be able to create the log file.\n";
      return {};
    }
  }
  state().logPath = dir.string();
  dir = createLogDirectory(name, dir);
  // The trial name, "coreLog.log" for "core", has no date or counter, so isLogFileName does not
  // match it and removeOldLogFiles leaves such a file alone.
  if (!dir.empty() && !canCreateFile(dir / (name + "Log.log"))) {
    std::cerr << "Warning: Could not access directory '" << quotedPath(dir)
              << "'. Will not be able to create the log file.\n";
    return {};
  }
  return dir;
}

void removeOldLogFiles(const std::string& name, const fs::path& directory) {
  std::vector<std::pair<std::time_t, fs::path>> files;
  for (const fs::directory_entry& entry : fs::directory_iterator(directory)) {
    // The status is that of the entry itself, not of a link's target, so a symbolic link with a
    // fitting name is neither counted nor deleted.
    if (fs::is_regular_file(entry.symlink_status()) &&
        isLogFileName(name, entry.path().filename().string())) {
      files.emplace_back(fs::last_write_time(entry.path()), entry.path());
    }
  }
  if (files.size() <= kMaxFiles) {
    return;
  }
  // Newest first, so what lies past the first 512 is the oldest: of 515 files, those at 512, 513
  // and 514 are removed.
  std::sort(files.begin(), files.end(),
            [](const auto& a, const auto& b) { return a.first > b.first; });
  for (std::size_t i = kMaxFiles; i < files.size(); ++i) {
    fs::remove(files[i].second);
  }
}

// Flushing comes first, while the sinks are still connected. Dropping the pointers afterwards
// releases the sinks, which closes the log file. With nothing connected the steps have no effect,
// so a second call, such as the one at exit, does no harm.
void stopLogging() {
  std::lock_guard<std::recursive_mutex> lock(state().mutex);
  auto core = boost::log::core::get();
  core->flush();
  core->remove_all_sinks();
  core->set_logging_enabled(false);
  state().statistics.reset();
  state().console.reset();
  state().file.reset();
}

std::string getLogPath() {
  std::lock_guard<std::recursive_mutex> lock(state().mutex);
  return state().logPath;
}

void setLogPath(const std::string& directory) {
  refuseNulInName(directory, "The debug log folder");
  std::lock_guard<std::recursive_mutex> lock(state().mutex);
  state().logPath = directory;
  if (!isLoggingEnabled()) {
    return;
  }
  // The lock is held across both calls, so no other start-up or stop can come between them.
  // Records made by other threads during the gap are dropped, because logging is off until
  // initLogging turns it on again.
  stopLogging();
  initLogging(state().name, state().logPath, true);
}

}  // namespace qvn::logging
