/*
 * Pulls one entry out of an XML settings text in a single forward pass, building a tree of that
 * entry alone. scanDeviceSettings maps the file and hands its bytes to scanDeviceSettingsText,
 * which runs a Scanner over them. The Scanner alternates between text runs and markup; a start tag
 * pushes an OpenElement whose role decides what its children mean and whose pointers say where its
 * text goes, and the end tag pops it. Those pointers lead into the tree being built, and names and
 * raw values are views into the scanned bytes, so both must stay in place until the run ends.
 */
#include "modules/device_settings/settings_file_scan.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include <boost/property_tree/detail/xml_parser_error.hpp>

#include "foundation/exception.hpp"

namespace qvn {
namespace {

namespace pt = boost::property_tree;

// Counted in pieces of markup, so the caller's callback runs before the scan and then at the
// 4096th, 8192nd and so on.
constexpr std::size_t kInterruptEvery = 4096;

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// The lead byte carries the top bits and the following bytes six bits apiece: 0xE9 becomes C3 A9,
// 0x20AC becomes E2 82 AC. The caller keeps code at or below 0x10FFFF, the most that four bytes
// are used for here.
void appendUtf8(std::string& out, std::uint32_t code) {
  if (code < 0x80) {
    out += static_cast<char>(code);
  } else if (code < 0x800) {
    out += static_cast<char>(0xC0 | (code >> 6));
    out += static_cast<char>(0x80 | (code & 0x3F));
  } else if (code < 0x10000) {
    out += static_cast<char>(0xE0 | (code >> 12));
    out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (code & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (code >> 18));
    out += static_cast<char>(0x80 | ((code >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (code & 0x3F));
  }
}

// The character reference at p ('&') appended; where p starts none that
// XML defines, the '&' itself, as the tree reader keeps it.
const char* appendReference(std::string& out, const char* p, const char* end) {
  static const std::pair<std::string_view, char> kNamed[] = {
      {"&lt;", '<'}, {"&gt;", '>'}, {"&amp;", '&'}, {"&quot;", '"'}, {"&apos;", '\''}};
  const std::string_view rest(p, static_cast<std::size_t>(end - p));
  for (const auto& [name, c] : kNamed) {
    if (rest.substr(0, name.size()) == name) {
      out += c;
      return p + name.size();
    }
  }
  // The shortest numeric reference, such as "&#9;", has four characters, so rest[2] exists
  // whenever this holds.
  if (rest.size() > 3 && rest[1] == '#') {
    const bool hex = rest[2] == 'x';
    std::uint32_t code = 0;
    std::size_t i = hex ? 3 : 2;
    const std::size_t digitsFrom = i;
    // At most eight digits are read, which keeps code within 32 bits in either base: FFFFFFFF just
    // fits. A ninth digit stands where ';' is required, so the reference is then kept as plain
    // text.
    for (; i < rest.size() && i < digitsFrom + 8; ++i) {
      const char c = rest[i];
      const int digit = c >= '0' && c <= '9'                ? c - '0'
                        : hex && c >= 'a' && c <= 'f'       ? c - 'a' + 10
                        : hex && c >= 'A' && c <= 'F'       ? c - 'A' + 10
                                                            : -1;
      if (digit < 0) {
        break;
      }
      code = code * (hex ? 16 : 10) + static_cast<std::uint32_t>(digit);
    }
    // For "&#x41;" the digits start at index 3 and the ';' is at 5, so 'A' is appended and reading
    // goes on at p + 6. Without a digit, without the ';' or above 0x10FFFF, the '&' is kept
    // instead.
    if (i > digitsFrom && i < rest.size() && rest[i] == ';' && code <= 0x10FFFF) {
      appendUtf8(out, code);
      return p + i + 1;
    }
  }
  out += '&';
  return p + 1;
}

// Decoding goes on behind the reference and does not look at its result again, so "&amp;lt;"
// yields the text "&lt;" and not "<".
void appendDecoded(std::string& out, const char* p, const char* end) {
  while (p < end) {
    const char* amp = static_cast<const char*>(std::memchr(p, '&', static_cast<std::size_t>(end - p)));
    if (amp == nullptr) {
      out.append(p, end);
      return;
    }
    out.append(p, amp);
    p = appendReference(out, amp, end);
  }
}

// One text run, trimmed at both ends and with its white-space runs collapsed
// to one blank.
void appendTrimmed(std::string& out, const char* p, const char* end) {
  bool blank = false;
  bool any = false;
  while (p < end) {
    if (isSpace(*p)) {
      // White space is only noted here and written before the next other character, so a trailing
      // run is dropped; before the first character any is still false, which drops a leading run.
      // " a \n b " gives "a b".
      blank = any;
      ++p;
      continue;
    }
    if (blank) {
      out += ' ';
      blank = false;
    }
    any = true;
    // The reference is decoded after the white-space test, so a blank written as "&#32;" is kept
    // even at the ends.
    if (*p == '&') {
      p = appendReference(out, p, end);
    } else {
      out += *p++;
    }
  }
}

// Both views point into the scanned text; rawValue still holds its references undecoded, so that
// only values in use cost a copy.
struct Attribute {
  std::string_view name;
  std::string_view rawValue;
};

// What an element is to the scan, chosen from its parent's role and its own name. Anything below
// an other or option element becomes other, which leaves that whole subtree out of the result
// though its tags are still checked.
enum class Role { other, settingsRoot, entry, options, option, nodes, inNodes };

struct OpenElement {
  std::string name;
  Role role = Role::other;
  // Below "nodes": the levels joined by ".".
  std::string key;
  // Where the element's text goes: none, one or (a wanted part of a wanted
  // element) two places.
  pt::ptree* text = nullptr;
  pt::ptree* alsoText = nullptr;
  // A wanted element's place below "nodes".
  pt::ptree* leaf = nullptr;
  // Set once the wanted element has taken its first "real" or "imag" child; a later one of the
  // same name is not added as such a child.
  bool hasReal = false;
  bool hasImag = false;
};

// Good for one run: it uses up the position and moves the result out. It keeps a reference to the
// query, which must outlive it.
class Scanner {
 public:
  Scanner(const char* begin, const char* end, const SettingsEntryQuery& query)
      : begin_(begin), p_(begin), end_(end), query_(query) {}

  std::optional<pt::ptree> run() {
    checkInterruption();
    // Skips a UTF-8 byte order mark.
    if (end_ - p_ >= 3 && std::memcmp(p_, "\xEF\xBB\xBF", 3) == 0) {
      p_ += 3;
    }
    while (p_ < end_) {
      const char* lt = static_cast<const char*>(std::memchr(p_, '<', static_cast<std::size_t>(end_ - p_)));
      const char* textEnd = lt == nullptr ? end_ : lt;
      // Text outside any element is ignored. Inside one, the run goes to the innermost open
      // element, so text split by a comment or a child arrives as separately trimmed runs: "a <!--
      // x --> b" is stored as "ab".
      if (!stack_.empty()) {
        forEachText(stack_.back(), [&](std::string& out) { appendTrimmed(out, p_, textEnd); });
      }
      p_ = textEnd;
      if (p_ < end_) {
        markup();
      }
    }
    if (!stack_.empty()) {
      fail("the file ends inside the element '" + stack_.back().name + "'");
    }
    // Once a "settings" root was seen, only its matching entry counts, even when there is none; a
    // top-level entry is the answer for a text without that root.
    return sawSettings_ ? std::move(fromSettings_) : std::move(single_);
  }

 private:
  void checkInterruption() const {
    if (query_.interrupted && query_.interrupted()) {
      throw SettingsScanInterrupted();
    }
  }

  template <class Append>
  static void forEachText(OpenElement& element, Append append) {
    for (pt::ptree* target : {element.text, element.alsoText}) {
      if (target != nullptr) {
        append(target->data());
      }
    }
  }

  // Refused as the tree reader refuses a file it cannot parse.
  [[noreturn]] void fail(const std::string& what) const {
    const auto line = std::count(begin_, std::min(p_, end_), '\n') + 1;
    BOOST_THROW_EXCEPTION(pt::xml_parser::xml_parser_error(what, "", static_cast<unsigned long>(line)));
  }

  bool startsWith(std::string_view prefix) const {
    return static_cast<std::size_t>(end_ - p_) >= prefix.size() &&
           std::memcmp(p_, prefix.data(), prefix.size()) == 0;
  }

  // Moves past the first occurrence of the terminator.
  void skipPast(std::string_view terminator, const char* what) {
    const std::string_view rest(p_, static_cast<std::size_t>(end_ - p_));
    const std::size_t at = rest.find(terminator);
    if (at == std::string_view::npos) {
      fail(std::string("unterminated ") + what);
    }
    p_ += at + terminator.size();
  }

  // The order of the tests matters: comments and CDATA sections also begin with "<!", and
  // skipDeclaration would end them at the first '>' inside them.
  void markup() {
    if (++tags_ % kInterruptEvery == 0) {
      checkInterruption();
    }
    if (startsWith("<?")) {
      skipPast("?>", "processing instruction");
    } else if (startsWith("<!--")) {
      skipPast("-->", "comment");
    } else if (startsWith("<![CDATA[")) {
      // Taken before skipPast moves the position; afterwards p_ - 3 is where "]]>" begins. The
      // bytes between are appended as they stand, neither trimmed nor decoded.
      const char* from = p_ + 9;
      skipPast("]]>", "CDATA section");
      if (!stack_.empty()) {
        forEachText(stack_.back(), [&](std::string& out) { out.append(from, p_ - 3); });
      }
    } else if (startsWith("<!")) {
      skipDeclaration();
    } else if (startsWith("</")) {
      endTag();
    } else {
      startTag();
    }
  }

  // A '>' inside square brackets does not end the declaration, so the one closing the ENTITY in
  // "<!DOCTYPE a [<!ENTITY b 'c'>]>" is passed over.
  void skipDeclaration() {
    int brackets = 0;
    for (p_ += 2; p_ < end_; ++p_) {
      if (*p_ == '[') {
        ++brackets;
      } else if (*p_ == ']') {
        --brackets;
      } else if (*p_ == '>' && brackets <= 0) {
        ++p_;
        return;
      }
    }
    fail("unterminated declaration");
  }

  // Reads up to white space or one of the delimiters and does not check the characters otherwise.
  // The view stays valid as long as the scanned text.
  std::string_view name(const char* what) {
    const char* from = p_;
    while (p_ < end_ && !isSpace(*p_) && *p_ != '/' && *p_ != '>' && *p_ != '=' && *p_ != '<' &&
           *p_ != '?') {
      ++p_;
    }
    if (p_ == from) {
      fail(std::string("a ") + what + " without a name");
    }
    return {from, static_cast<std::size_t>(p_ - from)};
  }

  void skipSpace() {
    while (p_ < end_ && isSpace(*p_)) {
      ++p_;
    }
  }

  void endTag() {
    p_ += 2;
    const std::string_view closed = name("end tag");
    skipSpace();
    if (p_ >= end_ || *p_ != '>') {
      fail("the end tag '" + std::string(closed) + "' is not closed with '>'");
    }
    ++p_;
    // The emptiness test comes first because back() needs an element. Demanding the innermost name
    // here keeps the stack in step with the tags.
    if (stack_.empty() || closed != stack_.back().name) {
      fail("the end tag '" + std::string(closed) + "' closes no open element" +
           (stack_.empty() ? std::string() : " ('" + stack_.back().name + "' is open)"));
    }
    close();
  }

  void startTag() {
    ++p_;
    const std::string_view element = name("start tag");
    // The list belongs to the tag being read; open and its helpers take the attributes from here,
    // so it must be filled before open runs.
    attributes_.clear();
    for (;;) {
      skipSpace();
      if (p_ >= end_) {
        fail("the start tag '" + std::string(element) + "' is not closed");
      }
      // A '/' ends the tag only together with '>'. A lone one falls through to name, which stops
      // on it at once and fails.
      if (*p_ == '>' || (*p_ == '/' && p_ + 1 < end_ && p_[1] == '>')) {
        break;
      }
      const std::string_view attribute = name("attribute");
      skipSpace();
      if (p_ >= end_ || *p_ != '=') {
        fail("the attribute '" + std::string(attribute) + "' has no '='");
      }
      ++p_;
      skipSpace();
      if (p_ >= end_ || (*p_ != '"' && *p_ != '\'')) {
        fail("the value of the attribute '" + std::string(attribute) + "' is not quoted");
      }
      // The value runs to the same kind of quote that opened it, so the other kind may appear
      // inside.
      const char quote = *p_++;
      const char* valueEnd =
          static_cast<const char*>(std::memchr(p_, quote, static_cast<std::size_t>(end_ - p_)));
      if (valueEnd == nullptr) {
        fail("the value of the attribute '" + std::string(attribute) + "' is not closed");
      }
      attributes_.push_back({attribute, {p_, static_cast<std::size_t>(valueEnd - p_)}});
      p_ = valueEnd + 1;
    }
    const bool empty = *p_ == '/';
    p_ += empty ? 2 : 1;
    // Tested before the push, so the stack holds at most kMaxSettingsDepth elements, ignored ones
    // included.
    if (stack_.size() >= kMaxSettingsDepth) {
      fail("the elements nest deeper than " + std::to_string(kMaxSettingsDepth) + " levels");
    }
    open(element);
    // An element written as "<a/>" passes through open and close like any other, so it is placed
    // in the tree with empty text.
    if (empty) {
      close();
    }
  }

  // The first attribute of that name wins; its value is decoded but not trimmed.
  std::string attributeValue(std::string_view wanted, const std::string& fallback) const {
    for (const Attribute& a : attributes_) {
      if (a.name == wanted) {
        std::string value;
        appendDecoded(value, a.rawValue.data(), a.rawValue.data() + a.rawValue.size());
        return value;
      }
    }
    return fallback;
  }

  void copyAttributes(pt::ptree& target) const {
    if (attributes_.empty()) {
      return;
    }
    // "<xmlattr>" is the child under which Boost's XML reader keeps attributes, so code written
    // for its trees finds them here. A tag without attributes gets no such child.
    pt::ptree& all = target.push_back({"<xmlattr>", pt::ptree()})->second;
    for (const Attribute& a : attributes_) {
      std::string value;
      appendDecoded(value, a.rawValue.data(), a.rawValue.data() + a.rawValue.size());
      all.push_back({std::string(a.name), pt::ptree(value)});
    }
  }

  // Callers pass only a slot that is still empty, so the first entry stays and entry_ points at a
  // tree that is not replaced during the scan.
  void beginEntry(OpenElement& element, std::optional<pt::ptree>& slot) {
    slot.emplace();
    copyAttributes(*slot);
    element.role = Role::entry;
    entry_ = &*slot;
    options_ = nullptr;
    optionsSeen_ = false;
    nodesSeen_ = false;
    nodes_ = nullptr;
  }

  void open(std::string_view elementName) {
    OpenElement element;
    element.name = std::string(elementName);
    const Role parent = stack_.empty() ? Role::other : stack_.back().role;
    if (stack_.empty()) {
      if (elementName == "settings" && !sawSettings_) {
        sawSettings_ = true;
        element.role = Role::settingsRoot;
      } else if (elementName == query_.elementName && !single_) {
        beginEntry(element, single_);
      }
    } else if (parent == Role::settingsRoot) {
      // An entry lacking the attribute is compared as "unknown", so a query for that value finds
      // it. The first match wins, and once it is found the later values are no longer decoded.
      if (elementName == query_.elementName && !fromSettings_ &&
          attributeValue(query_.attributeName, "unknown") == query_.value) {
        beginEntry(element, fromSettings_);
      }
    } else if (parent == Role::entry) {
      // Only the first "options" and the first "nodes" of an entry are taken; a repeated one keeps
      // the role other and is skipped with its content.
      if (elementName == "options" && !optionsSeen_) {
        optionsSeen_ = true;
        element.role = Role::options;
        options_ = &entry_->push_back({"options", pt::ptree()})->second;
        element.text = options_;
      } else if (elementName == "nodes" && !nodesSeen_) {
        nodesSeen_ = true;
        element.role = Role::nodes;
        nodes_ = &entry_->push_back({"nodes", pt::ptree()})->second;
      }
    } else if (parent == Role::options) {
      // Tested before adding, so exactly kMaxSettingsOptions options are accepted and the next one
      // fails the scan.
      if (options_->size() >= kMaxSettingsOptions) {
        fail("the entry has more than " + std::to_string(kMaxSettingsOptions) + " options");
      }
      element.role = Role::option;
      // push_back keeps options of the same name side by side, in file order.
      element.text = &options_->push_back({element.name, pt::ptree()})->second;
    } else if (parent == Role::nodes || parent == Role::inNodes) {
      openInNodes(element, stack_.back());
    }
    // Pushed last, because openInNodes works on a reference to the parent in stack_, which a
    // growing vector would invalidate.
    stack_.push_back(std::move(element));
  }

  void openInNodes(OpenElement& element, OpenElement& parent) {
    element.role = Role::inNodes;
    // The "nodes" element itself has an empty key, so its child "a" gets "a" and a child "b" of
    // that gets "a.b".
    element.key = parent.key.empty() ? element.name : parent.key + "." + element.name;
    // The "real" and "imag" children of a wanted element are kept even when their own keys are not
    // wanted. For another name seen refers to hasImag, but the name test below keeps it from being
    // used.
    if (parent.leaf) {
      bool& seen = element.name == "real" ? parent.hasReal : parent.hasImag;
      if ((element.name == "real" || element.name == "imag") && !seen) {
        seen = true;
        element.text = &parent.leaf->push_back({element.name, pt::ptree()})->second;
      }
    }
    // The first element with a wanted key takes the place; repeats are turned away by the set
    // before wanted is asked again. With no wanted function nothing is placed by key.
    if (placed_.count(element.key) == 0 && query_.wanted && query_.wanted(element.key)) {
      placed_.insert(element.key);
      // Placed as it opens, so that wanted elements inside it land in it.
      pt::ptree& slot = nodes_->put_child(pt::ptree::path_type(element.key, '.'), pt::ptree());
      copyAttributes(slot);
      element.leaf = &slot;
      if (element.text == nullptr) {
        // The key can lead to the very child added above for "real" or "imag"; naming it as a
        // second target would store its text twice.
        element.text = &slot;
      } else if (element.text != &slot) {
        element.alsoText = &slot;
      }
    }
  }

  // Needs an open element: endTag has checked for one, and startTag calls this right after open.
  void close() {
    const OpenElement& element = stack_.back();
    if (element.role == Role::entry) {
      entry_ = nullptr;
      nodes_ = nullptr;
    }
    stack_.pop_back();
  }

  const char* const begin_;
  const char* p_;
  const char* const end_;
  const SettingsEntryQuery& query_;
  std::vector<OpenElement> stack_;
  std::vector<Attribute> attributes_;
  // Counts comments, declarations and the like as well as tags.
  std::size_t tags_ = 0;
  bool sawSettings_ = false;
  std::optional<pt::ptree> fromSettings_;
  std::optional<pt::ptree> single_;
  pt::ptree* entry_ = nullptr;
  pt::ptree* options_ = nullptr;
  pt::ptree* nodes_ = nullptr;
  bool optionsSeen_ = false;
  bool nodesSeen_ = false;
  // Keys that already have their place below "nodes".
  std::unordered_set<std::string> placed_;
};

// A file mapped read-only for the length of a scan.
class MappedFile {
 public:
  explicit MappedFile(const boost::filesystem::path& path) : path_(path) {
    fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd_ < 0) {
      BOOST_THROW_EXCEPTION(Exception("Failed to open file '" + path.string() + "' for reading."));
    }
    struct stat status {};
    if (::fstat(fd_, &status) != 0) {
      // The error text is fetched before failure closes the descriptor, as close may change errno.
      failure(std::strerror(errno));
    }
    if (!S_ISREG(status.st_mode)) {
      failure("not a regular file");
    }
    size_ = static_cast<std::uint64_t>(status.st_size);
    // Checked before mapping, so a file above the limit is refused without reading its content.
    if (size_ > kMaxSettingsFileBytes) {
      failure("it holds " + std::to_string(size_) + " bytes, more than the " +
              std::to_string(kMaxSettingsFileBytes) + " a load reads");
    }
    // mmap rejects a length of zero. An empty file therefore leaves begin and end both null, which
    // the scanner takes as an empty text and answers with no entry.
    if (size_ == 0) {
      return;
    }
    void* mapped = ::mmap(nullptr, size_, PROT_READ, MAP_PRIVATE, fd_, 0);
    if (mapped == MAP_FAILED) {
      failure(std::strerror(errno));
    }
    data_ = static_cast<const char*>(mapped);
    ::madvise(mapped, size_, MADV_SEQUENTIAL);
  }
  ~MappedFile() {
    if (data_ != nullptr) {
      ::munmap(const_cast<char*>(data_), size_);
    }
    if (fd_ >= 0) {
      ::close(fd_);
    }
  }
  // A copy would unmap the same memory and close the same descriptor a second time.
  MappedFile(const MappedFile&) = delete;
  MappedFile& operator=(const MappedFile&) = delete;

  const char* begin() const { return data_; }
  const char* end() const { return data_ == nullptr ? nullptr : data_ + size_; }

 private:
  // Closes the descriptor itself, because the destructor does not run for an object whose
  // constructor throws.
  [[noreturn]] void failure(const std::string& reason) {
    if (fd_ >= 0) {
      ::close(fd_);
      fd_ = -1;
    }
    BOOST_THROW_EXCEPTION(
        Exception("Failed to read the settings file '" + path_.string() + "': " + reason));
  }

  boost::filesystem::path path_;
  int fd_ = -1;
  const char* data_ = nullptr;
  std::uint64_t size_ = 0;
};

}  // namespace

// The returned tree owns copies of its strings, so the text need only last for the call.
std::optional<pt::ptree> scanDeviceSettingsText(const char* begin, const char* end,
                                                const SettingsEntryQuery& query) {
  return Scanner(begin, end, query).run();
}

std::optional<pt::ptree> scanDeviceSettings(const boost::filesystem::path& file,
                                            const SettingsEntryQuery& query) {
  // Must stay alive through the scan, since the scanner's views point into the mapping.
  const MappedFile mapped(file);
  try {
    return scanDeviceSettingsText(mapped.begin(), mapped.end(), query);
  } catch (const pt::xml_parser::xml_parser_error& e) {
    // The scanner knows no file name and reports an empty one; the error is raised again with the
    // same message and line and the file's name added.
    BOOST_THROW_EXCEPTION(pt::xml_parser::xml_parser_error(e.message(), file.string(), e.line()));
  }
}

}  // namespace qvn
