#pragma once

#include <sstream>

namespace qvn::logging {

// Writes the text collected so far in the stream as one debug record; the
// stream is left as it was.
void logStreamContents(const std::ostringstream& stream);

}  // namespace qvn::logging
