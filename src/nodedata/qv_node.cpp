/*
 * Supplies the behaviour of nodes that do not override the optional operations, and manages the
 * path that guards appends. The defaults describe a node without data: queries give true, zero or
 * NaN, settings are ignored, and the appends throw. setPath stores the path in lower case, and
 * checkAppendOrigin later compares an event's origin with it, so a node whose path was never set
 * accepts any origin.
 */
#include "nodedata/qv_node.hpp"

#include <limits>
#include <locale>

#include "foundation/exception.hpp"

namespace qvn {
namespace {

// Case conversion follows the global locale of the moment; the locale copy
// keeps the facet alive while it is used.
bool equalIgnoringCase(const std::string& a, const std::string& b) {
  // Characters are converted one to one, so strings of different length cannot match; the check
  // also keeps b[i] in range below.
  if (a.size() != b.size()) {
    return false;
  }
  const std::locale locale;
  const auto& types = std::use_facet<std::ctype<char>>(locale);
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (types.toupper(a[i]) != types.toupper(b[i])) {
      return false;
    }
  }
  return true;
}

// Thrown as from `where`, the operation the caller called.
[[noreturn]] void refuseTypedAppend(const boost::source_location& where) {
  boost::throw_exception(Exception("Illegal mixing of types."), where);
}

}  // namespace

QvNode::QvNode(bool timestamped) : timestamped_(timestamped) {}

QvNode::~QvNode() = default;

bool QvNode::empty() const { return true; }

bool QvNode::allChunksEmpty() const { return true; }

void QvNode::push_back(double) { refuseTypedAppend(BOOST_CURRENT_LOCATION); }

void QvNode::push_back(std::int64_t) { refuseTypedAppend(BOOST_CURRENT_LOCATION); }

void QvNode::push_back(const std::complex<double>&) { refuseTypedAppend(BOOST_CURRENT_LOCATION); }

void QvNode::push_back(const std::string&) { refuseTypedAppend(BOOST_CURRENT_LOCATION); }

void QvNode::appendData(const QVEvent&) {
  BOOST_THROW_EXCEPTION(Exception("Cannot assign data to QvNode."));
}

double QvNode::lastValueAsDouble() const { return std::numeric_limits<double>::quiet_NaN(); }

void QvNode::ensureChunkCount(std::uint64_t) {}

// Reports success and leaves the caller's timestamp as it was.
bool QvNode::dropSamplesBefore(std::uint64_t&) { return true; }

std::uint64_t QvNode::lastChunkSize() const { return 0; }

void QvNode::reserveLastChunk(std::uint64_t) {}

std::uint64_t QvNode::reusableBytes() const { return 0; }

bool QvNode::reuseStorage(QvNode&) { return false; }

void QvNode::setThrowOnSampleLoss(bool) {}

void QvNode::setDetectSampleLoss(bool) {}

void QvNode::setFillMissingSamples(bool) {}

void QvNode::setPath(const std::string& path) {
  path_ = path;
  // front() requires a non-empty string, so an empty path skips the conversion.
  if (!path_.empty()) {
    const std::locale locale;
    std::use_facet<std::ctype<char>>(locale).tolower(&path_.front(), &path_.front() + path_.size());
  }
}

// Null is replaced before the string is built, as std::string must not be constructed from a null
// pointer.
void QvNode::setPath(const char* path) { setPath(std::string(path == nullptr ? "" : path)); }

void QvNode::checkAppendOrigin(const std::string& origin) const {
  // Only the stored path is known to be converted; the origin may come in any case.
  if (path_.empty() || equalIgnoringCase(origin, path_)) {
    return;
  }
  // Reached only when the node has a path, so an empty origin is a mismatch with a message of its
  // own.
  if (origin.empty()) {
    BOOST_THROW_EXCEPTION(
        Exception("Attempting to append data to node '" + path_ + "' from unspecified origin."));
  }
  BOOST_THROW_EXCEPTION(Exception("Attempting to append data from node `" + origin + "' to node '" +
                                  path_ + "'."));
}

void QvNode::checkAppendOrigin(const char* origin) const {
  checkAppendOrigin(std::string(origin == nullptr ? "" : origin));
}

}  // namespace qvn
