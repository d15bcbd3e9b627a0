/*
 * Looks a text waveform up by the hash of its content and takes its samples from an ELF file in
 * the cache folder, or reads the text and stores the result for next time. The constructor
 * prepares the folder and reads the index into entries_; a store writes the cache file first and
 * the index after it. totalSize_ is the sum of the entry sizes, so each path that adds or drops an
 * entry has to adjust it too. Cache failures mostly end as a miss, and the caller falls back to
 * the text.
 */
#include "korl/waves/cached_parser.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fstream>
#include <sstream>

#include <boost/archive/text_oarchive.hpp>
#include <boost/filesystem.hpp>
#include <boost/serialization/map.hpp>
#include <boost/serialization/string.hpp>
#include <boost/serialization/vector.hpp>
#include <boost/uuid/detail/sha1.hpp>

#include "foundation/filesystem/directories.hpp"
#include "foundation/filesystem/filesystem_locale.hpp"
#include "foundation/logging/log_record.hpp"
#include "korl/elf/elf_reader.hpp"
#include "korl/elf/elf_writer.hpp"
#include "korl/waves/bounded_text_iarchive.hpp"
#include "korl/waves/waveform_files.hpp"

namespace qvn::korl {
namespace {

namespace fs = boost::filesystem;

// isOutdated() compares this with the file's .format section, so a new value makes the existing
// files outdated. store() writes one byte of it: keep it a single character.
constexpr const char* kCacheFormat = "3";

// The most bytes the cache file of an entry can have: 9 bytes a sample
// (value and marker), its marker bits, the source's name and the headers.
// The index is outside input too, so the samples are capped by the most a
// text file that is read can hold.
std::uint64_t cacheFileBound(const CachedParser::CacheEntry& entry) {
  // An entry's size is 2 per sample, so half of it is the sample count. A size of 2000 gives 1000
  // samples and a bound of 10000 + the name's length + 65536. Capping before the multiplication
  // below also keeps a huge size from overflowing.
  const std::uint64_t samples = std::min<std::uint64_t>(entry.size, kMaxTextWaveformBytes) / 2;
  return samples * 10 + entry.fileName.size() + (std::uint64_t{64} << 10);
}

std::int64_t now() { return static_cast<std::int64_t>(std::time(nullptr)); }

// Whether a file name is one the cache makes: "csv", 40 lowercase hex
// digits, ".wave".
bool isCacheFileName(const std::string& name) {
  // 3 + 40 + 5 = 48 characters. The length is tested first because compare() throws when its start
  // lies past the end of the name.
  if (name.size() != 48 || name.compare(0, 3, "csv") != 0 || name.compare(43, 5, ".wave") != 0) {
    return false;
  }
  return std::all_of(name.begin() + 3, name.begin() + 43,
                     [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// Writes the bytes to a fresh file beside path and renames it over path, so
// a reader never sees half a file and a link planted at path is replaced,
// not followed.
bool writeFileReplacing(const fs::path& path, const std::string& bytes) {
  // Together with the process id this gives each write its own temporary name, within a process
  // and between processes sharing the folder.
  static unsigned counter = 0;
  const fs::path temporary = path.parent_path() / (path.filename().string() + ".tmp" +
                                                   std::to_string(::getpid()) + "_" +
                                                   std::to_string(counter++));
  // O_EXCL refuses a name that already exists, links included. The file sits in the target's
  // folder so that the rename stays within one file system.
  const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                        0644);
  if (fd < 0) {
    return false;
  }
  std::size_t written = 0;
  while (written < bytes.size()) {
    // write() may take fewer bytes than asked for, so the loop goes on from where it stopped.
    const ssize_t n = ::write(fd, bytes.data() + written, bytes.size() - written);
    if (n <= 0) {
      break;
    }
    written += static_cast<std::size_t>(n);
  }
  const bool closed = ::close(fd) == 0;
  // Some write errors show up only at close, so its result counts as well. On failure path keeps
  // its former content and only the temporary file goes.
  if (written != bytes.size() || !closed || std::rename(temporary.c_str(), path.c_str()) != 0) {
    ::unlink(temporary.c_str());
    return false;
  }
  return true;
}

// Copies a section into typed values. Bytes that don't fill a whole value are dropped: 20 bytes
// read as double give 2 values. memcpy is used because the section's bytes need not be aligned for
// T.
template <class T>
std::vector<T> sectionValues(const ElfReader& reader, const std::string& name) {
  const auto& bytes = reader.getSection(name).bytes;
  std::vector<T> values(bytes.size() / sizeof(T));
  if (!values.empty()) {
    std::memcpy(values.data(), bytes.data(), values.size() * sizeof(T));
  }
  return values;
}

// The sample count must be a multiple of the channels, with one marker per sample and one
// marker-bits byte per channel. The test for channels > 0 comes before the modulo, which would
// otherwise divide by zero. No samples at all also passes.
bool consistent(const CachedParser::Parsed& parsed) {
  const auto channels = static_cast<std::size_t>(parsed.channels);
  return parsed.channels > 0 && channels == parsed.markerBits.size() &&
         parsed.data.size() % channels == 0 && parsed.markers.size() == parsed.data.size();
}

}  // namespace

std::string readElfSectionText(const ElfReader& reader, const std::string& name) {
  const auto& bytes = reader.getSection(name).bytes;
  return std::string(bytes.begin(), bytes.end());
}

CachedParser::CachedParser(std::uint64_t sizeLimit, const std::wstring& directory)
    : enabled_(sizeLimit != 0), sizeLimit_(sizeLimit) {
  // Comes before the wide directory name becomes a path, since Boost converts it using the locale
  // in force.
  initFilesystemLocale();
  directory_ = fs::path(directory);
  if (!enabled_) {
    return;
  }
  boost::system::error_code error;
  createDirectories(directory_, error);
  // The call can succeed while the path is still no directory; an error code is then filled in so
  // that the warning has a cause. Failure only turns the cache off and the constructor doesn't
  // throw for it.
  if (error || !fs::is_directory(directory_)) {
    if (!error) {
      error = boost::system::errc::make_error_code(boost::system::errc::not_a_directory);
    }
    logging::LogRecord(logging::warning)
        << "Couldn't create waveform cache directory: " << error.message() << " ("
        << error.category().name() << ':' << error.value() << ")";
    enabled_ = false;
    return;
  }
  indexFile_ = directory_ / "index";
  loadIndex();
}

fs::path CachedParser::cacheFilePath(const std::vector<std::uint32_t>& key) const {
  std::string name = "csv";
  char word[9];
  for (const std::uint32_t k : key) {
    // Zero-padded, so 0x1f becomes "0000001f": five words always give the 40 digits that
    // isCacheFileName() expects.
    std::snprintf(word, sizeof word, "%08x", k);
    name += word;
  }
  return directory_ / (name + ".wave");
}

// With the cache off the key stays empty, load() returns nothing and store() returns at once, so
// the same steps serve both cases. The key is kept in the file object and hashed only once.
void CachedParser::parse(const std::shared_ptr<Waveform>& waveform, std::uint32_t deviceType) {
  Waveform::File& file = *waveform->file;
  if (file.key.empty()) {
    file.key = makeKey(file);
  }
  Parsed cached = load(file.key);
  // No samples means a miss, so a waveform that is really empty is read from its text each time.
  if (!cached.data.empty()) {
    waveform->setSignalData(std::move(cached.data), std::move(cached.markers),
                            std::move(cached.markerBits));
    return;
  }
  readCsvWaveform(waveform, deviceType);
  const Signal& s = waveform->signal;
  store(file, file.key, s.channels, s.channelMarkerBits, waveform->playConfig, s.samples,
        s.markers);
}

std::vector<std::uint32_t> CachedParser::makeKey(const Waveform::File& file) const {
  if (!enabled_) {
    return {};
  }
  std::ifstream in(fs::path(file.path).string(), std::ios::binary);
  if (!in.is_open()) {
    return {};
  }
  boost::uuids::detail::sha1 sha;
  char block[1024];
  // The last block is usually short: read() then fails but gcount() is still positive. A 1500-byte
  // file is hashed as 1024 + 476 bytes, and the next read ends the loop with 0.
  while (in.read(block, sizeof block) || in.gcount() > 0) {
    sha.process_bytes(block, static_cast<std::size_t>(in.gcount()));
  }
  // After a read error the hash covers only part of the file and could not stand for its content.
  if (in.bad()) {
    return {};
  }
  boost::uuids::detail::sha1::digest_type digest;
  sha.get_digest(digest);
  return std::vector<std::uint32_t>(std::begin(digest), std::end(digest));
}

CachedParser::Parsed CachedParser::load(const std::vector<std::uint32_t>& key) {
  const auto entry = entries_.find(key);
  if (!enabled_ || entry == entries_.end()) {
    return {};
  }
  const fs::path file = cacheFilePath(key);
  try {
    // A file larger than its entry allows is not one the cache wrote: a miss.
    const std::uint64_t most = cacheFileBound(entry->second);
    if (std::ifstream(file.string(), std::ios::binary).is_open() && !isOutdated(file, most)) {
      const ElfReader reader(file.string(), most);
      Parsed parsed;
      const auto channels = sectionValues<std::int32_t>(reader, ".channels");
      parsed.channels = channels.empty() ? 0 : channels.front();
      parsed.markerBits = sectionValues<std::uint8_t>(reader, ".marker_bits");
      parsed.data = sectionValues<double>(reader, ".data");
      parsed.markers = sectionValues<std::uint8_t>(reader, ".marker");
      // Sections that don't fit together fall through to forget() below, like a missing or
      // outdated file.
      if (consistent(parsed)) {
        entry->second.lastUse = now();
        entry->second.inUse = true;
        return parsed;
      }
    }
  } catch (const std::bad_alloc&) {
    // clear() invalidates entry, so this has to return instead of going on to forget(entry).
    clear();
    return {};
  } catch (const std::exception&) {
    // A damaged file is parsed again below.
  }
  forget(entry);
  return {};
}

bool CachedParser::isOutdated(const fs::path& cacheFile, std::uint64_t maxBytes) const {
  try {
    const ElfReader reader(cacheFile.string(), maxBytes);
    if (readElfSectionText(reader, ".format") != kCacheFormat) {
      return true;
    }
    const fs::path source(readElfSectionText(reader, ".file_name"));
    boost::system::error_code error;
    // The path comes from the cache file itself. As keys depend on content alone, it may differ
    // from the path now being parsed. If that source is gone, the file counts as outdated.
    const std::time_t sourceTime = fs::last_write_time(source, error);
    if (error) {
      return true;
    }
    const std::time_t cacheTime = fs::last_write_time(cacheFile, error);
    // Equal times count as current; only a source that is strictly newer makes the file outdated.
    return error || sourceTime > cacheTime;
  } catch (const std::exception&) {
    return true;
  }
}

void CachedParser::store(const Waveform::File& file, const std::vector<std::uint32_t>& key,
                         std::int32_t channels, const std::vector<std::uint8_t>& markerBits,
                         std::uint32_t playConfig, const std::vector<double>& samples,
                         const std::vector<std::uint8_t>& markers) {
  if (!enabled_ || key.size() != 5) {
    return;
  }
  // The old entry goes first, so its bytes are not counted twice and its file is not left behind.
  const auto existing = entries_.find(key);
  if (existing != entries_.end()) {
    forget(existing);
  }
  const std::uint64_t bytes = 2 * std::uint64_t{samples.size()};
  // The bytes are added before evicting, so evict() makes room for the new entry as well. With a
  // limit of 10000, a total of 9000 and 2000 new bytes, it drops old entries until at least 1000
  // bytes are gone. Each failure path below takes the bytes off again.
  totalSize_ += bytes;
  if (totalSize_ > sizeLimit_) {
    evict();
    if (totalSize_ > sizeLimit_) {
      totalSize_ -= bytes;
      return;
    }
  }
  ElfWriter writer(3);
  const std::string config = std::to_string(playConfig);
  writer.addSection(kCacheFormat, 1, ".format");
  writer.addSection(file.path.data(), static_cast<std::uint32_t>(file.path.size()), ".file_name");
  writer.addSection(&channels, sizeof channels, ".channels");
  writer.addSection(markerBits.data(), static_cast<std::uint32_t>(markerBits.size()),
                    ".marker_bits");
  writer.addSection(samples.data(), static_cast<std::uint32_t>(samples.size() * sizeof(double)),
                    ".data");
  writer.addSection(markers.data(), static_cast<std::uint32_t>(markers.size()), ".marker");
  writer.addSection(config.data(), static_cast<std::uint32_t>(config.size()), ".config");
  std::ostringstream image;
  const fs::path path = cacheFilePath(key);
  // The entry is made only once its file is in place, so a failed write adds nothing to the index.
  if (!writer.write(image) || !writeFileReplacing(path, image.str())) {
    totalSize_ -= bytes;
    return;
  }
  CacheEntry& entry = entries_[key];
  entry.fileName = file.path;
  entry.cacheFile = path.string();
  entry.size = bytes;
  entry.lastUse = now();
  entry.key = key;
  entry.inUse = true;
  saveIndex();
}

bool CachedParser::evict() {
  // Works on copies, because forget() erases from entries_ during the loop.
  std::vector<CacheEntry> oldestFirst;
  for (const auto& entry : entries_) {
    oldestFirst.push_back(entry.second);
  }
  std::stable_sort(oldestFirst.begin(), oldestFirst.end(),
                   [](const CacheEntry& a, const CacheEntry& b) { return a.lastUse < b.lastUse; });
  bool stoppedByUse = false;
  for (const CacheEntry& entry : oldestFirst) {
    if (totalSize_ <= sizeLimit_) {
      break;
    }
    // Stops here instead of skipping: the entries after this one were used at the same time or
    // later.
    if (entry.inUse) {
      stoppedByUse = true;
      break;
    }
    // Relies on entry.key being equal to the map key, which store() sets and loadIndex() checks;
    // otherwise find() could return end().
    forget(entries_.find(entry.key));
  }
  saveIndex();
  return stoppedByUse;
}

void CachedParser::forget(std::map<std::vector<std::uint32_t>, CacheEntry>::iterator entry) {
  boost::system::error_code ignored;
  fs::remove(cacheFilePath(entry->first), ignored);
  // Sizes come from the index, and the total may have been capped while loading, so the
  // subtraction is kept from wrapping below 0. The erase comes last because it invalidates entry.
  totalSize_ -= std::min(totalSize_, entry->second.size);
  entries_.erase(entry);
}

void CachedParser::clear() {
  entries_.clear();
  totalSize_ = 0;
  boost::system::error_code ignored;
  fs::remove(indexFile_, ignored);
  // Names are collected first, so that the folder isn't changed while it is being iterated.
  std::vector<fs::path> files;
  for (fs::directory_iterator it(directory_, ignored), end; !ignored && it != end;
       it.increment(ignored)) {
    if (isCacheFileName(it->path().filename().string())) {
      files.push_back(it->path());
    }
  }
  for (const fs::path& file : files) {
    fs::remove(file, ignored);
  }
  createDirectories(directory_, ignored);
}

void CachedParser::loadIndex() {
  if (!enabled_) {
    return;
  }
  std::ifstream in(indexFile_.string());
  if (!in.is_open()) {
    return;
  }
  boost::system::error_code error;
  const std::uint64_t size = fs::file_size(indexFile_, error);
  if (!error && size > kMaxIndexBytes) {
    // Its entries would be held in memory: a cache starts afresh instead.
    logging::LogRecord(logging::warning)
        << "Waveform cache index '" << indexFile_.string() << "' has " << size
        << " bytes, more than the " << kMaxIndexBytes << " bytes allowed; the cache starts empty.";
    // Closed before clear() removes this very file.
    in.close();
    clear();
    return;
  }
  // If the file size could not be read, the limit is 0. The header's signature already exceeds
  // that, so the index is rejected and the cache cleared.
  try {
    // No length in the index can be longer than the index itself.
    BoundedTextIArchive archive(in, error ? 0 : size);
    archive >> entries_;
  } catch (const std::exception&) {
    clear();
    return;
  }
  totalSize_ = 0;
  for (auto entry = entries_.begin(); entry != entries_.end();) {
    // Only a key of five words names a cache file.
    if (entry->first.size() != 5 || entry->second.key != entry->first) {
      entry = entries_.erase(entry);
      continue;
    }
    entry->second.inUse = false;
    // Adds with a cap at UINT64_MAX, so damaged sizes can't wrap to a small total that would seem
    // to be within the limit.
    totalSize_ += std::min(entry->second.size, UINT64_MAX - totalSize_);
    ++entry;
  }
  // The limit may be lower than when the index was written. Nothing is in use yet, so no entry
  // stops the eviction.
  if (totalSize_ > sizeLimit_) {
    evict();
  }
}

void CachedParser::saveIndex() {
  if (!enabled_ || entries_.empty()) {
    return;
  }
  try {
    std::ostringstream text;
    {
      // The inner block destroys the archive before text is read, so that all its output is there.
      // Flags of 0 keep the header that the reader expects.
      boost::archive::text_oarchive archive(text, 0);
      archive << entries_;
    }
    writeFileReplacing(indexFile_, text.str());
  } catch (const std::bad_alloc&) {
    // Without memory for the index the cache is turned off for the rest of the run, and the error
    // doesn't reach the caller.
    enabled_ = false;
  }
}

}  // namespace qvn::korl
