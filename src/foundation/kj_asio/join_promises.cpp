/*
 * Lets kj gather all the results and then folds them into one, so a held exception does not cut
 * short the wait for the other promises.
 */
#include "foundation/kj_asio/join_promises.hpp"

#include <sstream>
#include <vector>

#include "foundation/exception_text.hpp"
#include "foundation/logging/log_stream_contents.hpp"

namespace qvn::kj_asio {
namespace {

using Result = utils::ts::ExceptionOr<void>;

Result collapse(const kj::Array<Result>& results) {
  std::vector<std::exception_ptr> failures;
  for (const Result& result : results) {
    if (std::exception_ptr failure = result.exception()) {
      failures.push_back(failure);
    }
  }
  if (failures.empty()) {
    return {};
  }
  if (failures.size() > 1) {
    std::ostringstream text;
    text << "Collapsing " << failures.size()
         << " ExceptionOr<void> objects into one. The dropped exceptions are:";
    // Starts at 1 because failure 0 is returned to the caller: with three failures, the text
    // counts 3 and lists the last two.
    for (std::size_t i = 1; i < failures.size(); ++i) {
      text << '\n' << whatOf(failures[i]);
    }
    logging::logStreamContents(text);
  }
  return failures.front();
}

}  // namespace

Hopefully<void> joinPromises(kj::Array<kj::Promise<Result>> promises) {
  return kj::joinPromises(kj::mv(promises)).then([](kj::Array<Result>&& results) {
    return collapse(results);
  });
}

}  // namespace qvn::kj_asio
