#pragma once

#include <boost/log/sources/global_logger_storage.hpp>
#include <boost/log/sources/severity_logger.hpp>

#include "foundation/logging/severity.hpp"

namespace qvn::logging {

// The process-wide logger; only the logging sources of the library touch it.
BOOST_LOG_GLOBAL_LOGGER(qvLogger, boost::log::sources::severity_logger_mt<Severity>)

}  // namespace qvn::logging
