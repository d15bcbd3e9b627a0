#include "korl/common/random_engine.hpp"

namespace qvn::korl {

// One engine per thread, so callers need no lock.
std::mt19937_64& randomEngine() {
  thread_local std::mt19937_64 engine;
  return engine;
}

}  // namespace qvn::korl
