/*
 * Wraps two session queries so that a lost connection or a timeout gives 0 and a warning instead
 * of an exception. Both go through askForReceived, which runs the query and sends the four error
 * types it handles to withoutAnswer.
 */
#include "nodedata/session_queries.hpp"

#include "foundation/exception.hpp"
#include "foundation/logging/log_record.hpp"

namespace qvn {

namespace {

double withoutAnswer(const char* what, const std::string& path, const std::exception& lost) {
  logging::LogRecord(logging::warning) << "The " << what << " of '" << path
                                       << "' could not be read (" << lost.what()
                                       << "); its received values are kept without it.";
  // 0 stands for "not known", so callers have to test for it before they divide by the result.
  return 0;
}

template <class Ask>
double askForReceived(const char* what, const std::string& path, Ask&& ask) {
  // Exceptions that match none of these handlers still reach the caller, so other errors are not
  // hidden behind a 0.
  try {
    return ask();
  } catch (const ApiConnectionException& e) {
    return withoutAnswer(what, path, e);
  } catch (const QVIOException& e) {
    return withoutAnswer(what, path, e);
  } catch (const ApiTimeoutException& e) {
    // A stalled server: the values are in hand all the same.
    return withoutAnswer(what, path, e);
  } catch (const QVTimeoutException& e) {
    return withoutAnswer(what, path, e);
  }
}

}  // namespace

double timeBaseOfReceived(SessionQueries& session, const std::string& path) {
  return askForReceived("time base", path, [&] { return session.getTimeBase(path); });
}

double maxDemodRateOfReceived(SessionQueries& session, const std::string& path) {
  return askForReceived("highest demodulator rate", path,
                        [&] { return session.getMaxDemodRate(path); });
}

}  // namespace qvn
