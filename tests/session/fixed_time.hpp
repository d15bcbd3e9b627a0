#pragma once

#include <boost/date_time/posix_time/posix_time.hpp>

namespace qvn {

// The local time that log tests stamp their lines with.
inline boost::posix_time::ptime fixedTime() {
  return boost::posix_time::ptime(boost::gregorian::date(2024, 5, 17),
                                  boost::posix_time::time_duration(9, 3, 41));
}

}  // namespace qvn
