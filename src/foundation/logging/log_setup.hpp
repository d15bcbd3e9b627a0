#pragma once

#include <string>

#include <boost/filesystem/path.hpp>

// Turning logging on and off: a counting sink, the console (std::clog) and a
// rotating log file per program part. Start-up, shutdown and setLogPath run in
// API threads and are serialised here; records from other threads meanwhile
// go to whichever sinks are connected. Messages about logging itself go to
// standard error (the chosen folder to standard output), never into the log.

namespace qvn::logging {

// Where default and fallback log folders are made. An empty temp means the
// user's private temporary folder below "/tmp", an empty working the working
// directory as first queried.
struct LogFolderBases {
  boost::filesystem::path temp;
  boost::filesystem::path working;
};
void setLogFolderBases(LogFolderBases bases);

// Connects a counting sink, the console and, when fileLogging, a log file in
// logDirectory (empty: <temp>/Quorvane/Orvion/<name>Log), then turns logging
// on. The sinks of an earlier start-up are replaced, never stacked. Returns
// false only when the console could not be connected; a failing file part
// leaves logging on without a file.
bool initLogging(const std::string& name, const std::string& logDirectory, bool fileLogging);
// The same with the stored log directory and file logging on.
bool initLogging(const std::string& name);

void initStatisticsLogging();
void initConsoleLogging();
// Files "<name>_%Y%m%d_%5N.log" rotating below 102,400 bytes; the folder keeps
// at most 512 files and 16 MiB and leaves 100 MiB of the disk free. The file
// counter continues after the highest one present.
void initFileLogging(const std::string& name, const std::string& logDirectory);

// The folder to log into, created and checked for writing, or an empty path
// (after a warning) when there is none. Stores the chosen folder as the log
// path, also when it then fails and the working-directory fallback is used.
boost::filesystem::path makeLogDirectory(const std::string& name, const std::string& logDirectory);

// Deletes all but the 512 most recently written log files of name in the
// directory; files not named like the part's log files are never touched.
// File-system errors throw.
void removeOldLogFiles(const std::string& name, const boost::filesystem::path& directory);

// Flushes and removes every sink and turns logging off. Also runs at unload.
void stopLogging();

std::string getLogPath();
// Stores the folder for the next start-up; while logging runs, restarts it at
// once so that the log continues in a new file there. A folder holding a NUL
// is refused (refuseNulInName) and the stored one kept.
void setLogPath(const std::string& directory);

}  // namespace qvn::logging
