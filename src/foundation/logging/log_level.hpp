#pragma once

#include "foundation/logging/severity.hpp"

namespace qvn::logging {

// The console and file thresholds, both status at load. Any value is kept:
// above fatal silences a sink, below trace lets everything through. The sink
// filters read them for every record, so a change applies to the next record.
void setLogLevel(Severity level);
void setConsoleLogLevel(Severity level);
void setFileLogLevel(Severity level);
Severity consoleLogLevel();
Severity fileLogLevel();

}  // namespace qvn::logging
