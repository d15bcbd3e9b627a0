/*
 * Builds a name from the counter and the local time when the key changes, and otherwise returns
 * the stored one.
 */
#include "foundation/time/chunk_name_generator.hpp"

#include <locale>
#include <sstream>

#include <boost/date_time/posix_time/posix_time.hpp>
#include <boost/format.hpp>

namespace qvn {
namespace {

constexpr std::int32_t kCounterWrap = 1000;

// "14:03:07.1234": the local time with four fractional digits.
std::string localTimeText() {
  std::ostringstream out;
  out.imbue(std::locale(out.getloc(), new boost::posix_time::time_facet("%H:%M:%S.%f")));
  out << boost::posix_time::microsec_clock::local_time();
  std::string text = out.str();
  // %f prints six fractional digits; dropping two cuts without rounding, so 07.123456 becomes
  // 07.1234.
  text.resize(text.size() - 2);
  return text;
}

}  // namespace

std::string ChunkNameGenerator::makeHistoryEntryName(std::uint64_t key) {
  if (key != lastKey_) {
    name_ = (boost::format("%03d %s") % counter_ % localTimeText()).str();
    lastKey_ = key;
    // The counter advances only with a new name; 999 is followed by 0.
    counter_ = (counter_ + 1) % kCounterWrap;
  }
  return name_;
}

}  // namespace qvn
