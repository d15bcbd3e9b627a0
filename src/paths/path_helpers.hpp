#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include <boost/regex_fwd.hpp>

// Free functions on path texts, also on texts that never went through
// NodePath. None throws for any input text (only allocation failure
// propagates), none keeps state beyond the expressions it compiles once, and
// all may run on any thread at the same time. Where they trim, white space is
// that of the process-wide default locale.

namespace qvn {

// The first level of a path that starts with '/': "dev1234" for
// "/dev1234/demods/0". The first character is skipped whatever it is.
std::string firstPathLevel(const std::string& path);
// "/" + first, then second, with a '/' between them unless second starts with one.
std::string joinPath(const std::string& first, const std::string& second);
// The trimmed, upper-case form with a leading '/' added when missing and one
// trailing '/' removed, for comparing with fixed paths such as
// "/SYSTEM/SHUTDOWN"; empty for a text of slashes only. Doubled slashes stay.
std::string normalizePath(const std::string& path);
// The path without its leading "/devN/" or "/qv/" (any letter case).
std::string stripDevicePrefix(const std::string& path);
bool hasDeviceOrServerPrefix(const std::string& path);
// Whether "/demods/" occurs anywhere, in any letter case.
bool isDemodPath(const std::string& path);

bool containsWildcard(const std::string& path);
// Exactly "*" or "/*".
bool isRootWildcard(const std::string& path);
// "*", "/*", or a path starting with '/' whose first '*' is followed by a '/'
// before any further '*'.
bool hasWildcardInBranch(const std::string& path);
// After trimming (C white space): empty, or only '/', ASCII letters and
// digits, '_' and '*'.
bool isValidPathExpression(const std::string& text);

// Case-insensitive expression for matching whole paths: each '*' stands for
// one level part of at least one character; an open pattern also matches
// anything that continues the path. Other characters keep their expression
// meaning; a path that makes no valid expression gives a pattern that
// matches nothing.
boost::regex makeWildcardPattern(const std::string& path, bool open);
// Case-insensitive expression that matches, as a whole, every path the
// wildcard path names and every path below one of them. A path that makes no
// valid expression gives a pattern that matches nothing.
boost::regex makePathOrBelowPattern(const std::string& path);

// "dev" and digits, any letter case, nothing else (no trimming).
bool isDeviceId(const std::string& text);
// The first level that starts with "dev" (any letter case) and a digit, in
// lower case: "dev8" for "/DEV8/demods/0"; empty when no level does.
std::string extractDeviceFromPath(const std::string& path);
// Every item, trimmed, is a device id; true for no items.
bool isDeviceList(const std::string& text);
bool areDeviceIds(const std::vector<std::string>& items);
// Every item between two commas (empty ones kept), trimmed, holds "dev" and
// digits somewhere, in any letter case; true for the empty text.
bool isValidDeviceList(const std::string& text);
// Whether the text holds a ',' and so names several paths.
bool isPathList(const std::string& text);
// The trimmed, non-empty pieces of a text separated by ',' or newline.
std::vector<std::string> splitList(const std::string& text);

// Help text: indent blanks, the label and ": " (" = " when the text begins
// with quoted option names followed by ": ") before the text, broken at blanks
// into lines of about width columns that continue under the label's text. An
// empty label leaves the text unprefixed with a hanging indent of indent.
std::string wrapText(std::string text, std::size_t width, std::size_t indent,
                     const std::string& label);

}  // namespace qvn
