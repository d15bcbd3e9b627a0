/*
 * Turns exceptions into text for logs and error messages. logException chooses the text by type; a
 * library exception goes through describeException, which follows nested exceptions to the
 * innermost one and adds where it was thrown. For that, resolveSourcePath makes the recorded file
 * name absolute against the build folder, so that the source root can be cut off its front.
 */
#include "foundation/exception_text.hpp"

#include <iostream>

#include <boost/exception/diagnostic_information.hpp>
#include <boost/exception/errinfo_nested_exception.hpp>
#include <boost/exception/get_error_info.hpp>
#include <boost/exception_ptr.hpp>
#include <kj/exception.h>

#include "foundation/logging/log_record.hpp"

namespace qvn {
namespace {

// Bounds the walk in innermost, so a chain that leads back to itself still ends; the exception
// reached by then is used.
constexpr int kMaxNestingDepth = 512;

const std::string kSourceRoot = QVN_SOURCE_ROOT;
const std::string kBuildDir = QVN_BUILD_DIR;

// An exception_ptr can only be looked into by rethrowing it. The walk stops at the first exception
// that holds no nested one or is no boost::exception.
boost::exception_ptr innermost(boost::exception_ptr current) {
  for (int step = 0; step < kMaxNestingDepth; ++step) {
    try {
      boost::rethrow_exception(current);
    } catch (const boost::exception& e) {
      const boost::exception_ptr* nested = boost::get_error_info<boost::errinfo_nested_exception>(e);
      if (nested == nullptr || !*nested) {
        return current;
      }
      current = *nested;
    } catch (...) {
      return current;
    }
  }
  return current;
}

std::string sourceSuffix(const Exception& e) {
  const char* const* file = boost::get_error_info<boost::throw_file>(e);
  const int* line = boost::get_error_info<boost::throw_line>(e);
  // Both file and line must be known, and -1 counts as an unknown line; otherwise no suffix is
  // added.
  if (file == nullptr || *file == nullptr || line == nullptr || *line == -1) {
    return {};
  }
  std::string path = resolveSourcePath(*file);
  // A file outside the source root keeps its absolute path.
  if (path.compare(0, kSourceRoot.size(), kSourceRoot) == 0) {
    path.erase(0, kSourceRoot.size());
  }
  return "\nSource: " + path + ":" + std::to_string(*line);
}

std::string describeCurrent(const boost::exception_ptr& ptr) {
  try {
    boost::rethrow_exception(ptr);
  } catch (const Exception& e) {
    return e.what() + sourceSuffix(e);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "<unknown exception type>";
  }
}

// Exception comes first because it is also a boost::exception and a std::exception, and either
// clause would take it. The empty result for other types makes logException report an unknown
// exception.
std::string textOf(const std::exception_ptr& ex) {
  try {
    std::rethrow_exception(ex);
  } catch (const Exception& e) {
    return describeException(e);
  } catch (const kj::Exception& e) {
    return e.getDescription().cStr();
  } catch (const boost::exception& e) {
    return boost::diagnostic_information(e, true);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return {};
  }
}

}  // namespace

// The copy is a plain Exception whatever the type of e, which suffices: message, code and Boost's
// error information all live in that class or its bases.
std::string describeException(const Exception& e) {
  return "Exception: " + describeCurrent(innermost(boost::copy_exception(e)));
}

std::string whatOf(const std::exception_ptr& held) {
  try {
    std::rethrow_exception(held);
  } catch (const std::exception& e) {
    return e.what();
  } catch (const kj::Exception& e) {
    return e.getDescription().cStr();
  } catch (...) {
    return "<unknown exception type>";
  }
}

// Each ".." removes one level from the build folder, and what follows the last ".." is appended.
// With build folder "/w/build/x", "../../src/a.cpp" has count 2 and last 3; cut goes 10, 8, 2,
// giving "/w" + "/src/a.cpp".
std::string resolveSourcePath(const std::string& name) {
  if (!name.empty() && (name[0] == '/' || name[0] == '\\' || (name.size() > 1 && name[1] == ':'))) {
    return name;
  }
  std::size_t count = 0;
  std::size_t last = 0;
  for (std::size_t pos = name.find(".."); pos != std::string::npos;
       pos = name.find("..", pos + 1)) {
    ++count;
    last = pos;
  }
  std::size_t cut = kBuildDir.size();
  // Stopping at cut 0 keeps cut - 1 from wrapping around when there are more ".." than levels.
  for (std::size_t i = 0; i < count && cut != std::string::npos && cut > 0; ++i) {
    cut = kBuildDir.rfind('/', cut - 1);
  }
  if (count == 0 || cut == std::string::npos) {
    return kBuildDir + "/" + name;
  }
  return kBuildDir.substr(0, cut) + name.substr(last + 2);
}

void logException(std::exception_ptr ex, const char* context) noexcept {
  try {
    // Rethrowing a null pointer is undefined: it reads as no exception.
    std::string text = ex ? textOf(ex) : std::string();
    std::string message;
    if (context != nullptr) {
      message = std::string(context) + ": ";
    }
    // An exception whose own text is empty is also reported as unknown.
    message += text.empty() ? std::string("Caught unknown exception.") : "Caught exception: " + text;
    if (logging::isLoggingEnabled()) {
      logging::LogRecord(logging::debug) << message;
    } else {
      std::cerr << message << std::endl;
    }
  } catch (...) {
  }
}

}  // namespace qvn
