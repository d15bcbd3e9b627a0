#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <boost/filesystem/path.hpp>

#include "korl/common/waveform.hpp"

namespace qvn::korl {

class ElfReader;

// The parsed form of text waveform files, kept on disk between compilations:
// one ELF file per source file named after the SHA-1 of its content
// ("csv" + 40 hex digits + ".wave"), and an index of them with their sizes
// and last use. The cache forgets the least recently used files first to
// stay within its size limit; a limit of 0 turns it off (files are then
// parsed every time). The folder and everything in it is outside input:
// cache file names are always made from the key, never read, damaged files
// are removed and parsed again, and nothing outside the folder's own files
// is ever removed. Belongs to one wavetable and its thread.
class CachedParser {
 public:
  struct CacheEntry {
    std::string fileName;   // the source file
    std::string cacheFile;  // written for readers of the index, never read
    std::uint64_t size = 0;  // 2 bytes per sample value
    std::int64_t lastUse = 0;  // seconds since 1970
    std::vector<std::uint32_t> key;
    bool inUse = false;  // stored or loaded in this run; never evicted

    template <class Archive>
    void serialize(Archive& archive, unsigned int) {
      archive& fileName& cacheFile& size& lastUse& key;
    }
  };

  struct Parsed {
    std::int32_t channels = 0;
    std::vector<std::uint8_t> markerBits;
    std::vector<double> data;
    std::vector<std::uint8_t> markers;
  };

  // An index takes some 60 bytes an entry: this is room for about 250,000
  // cached waveform files. A larger one is not read.
  static constexpr std::uint64_t kMaxIndexBytes = 16u << 20;

  CachedParser(std::uint64_t sizeLimit, const std::wstring& directory);

  // Fills the waveform's samples from the cache or from its text file, and
  // keeps what was parsed. Throws CsvException as the text reader does.
  void parse(const std::shared_ptr<Waveform>& waveform, std::uint32_t deviceType);
  // The SHA-1 of the file as five words; empty when the cache is off or the
  // file cannot be read.
  std::vector<std::uint32_t> makeKey(const Waveform::File& file) const;
  // The cached waveform of a key; empty when there is none. A cache file
  // that is missing, outdated or damaged is removed with its entry.
  Parsed load(const std::vector<std::uint32_t>& key);
  void store(const Waveform::File& file, const std::vector<std::uint32_t>& key,
             std::int32_t channels, const std::vector<std::uint8_t>& markerBits,
             std::uint32_t playConfig, const std::vector<double>& samples,
             const std::vector<std::uint8_t>& markers);
  // Whether a cache file is not of this format, older than its source or
  // larger than maxBytes.
  bool isOutdated(const boost::filesystem::path& cacheFile, std::uint64_t maxBytes) const;
  // Forgets the oldest entries until the limit holds; true when an entry in
  // use stopped it first.
  bool evict();
  // Forgets every entry and removes the index and the cache files.
  void clear();
  void loadIndex();
  void saveIndex();

  // The cache file of a key, inside the folder.
  boost::filesystem::path cacheFilePath(const std::vector<std::uint32_t>& key) const;

  bool enabled() const { return enabled_; }
  std::uint64_t totalSize() const { return totalSize_; }
  const std::map<std::vector<std::uint32_t>, CacheEntry>& entries() const { return entries_; }

 private:
  void forget(std::map<std::vector<std::uint32_t>, CacheEntry>::iterator entry);

  std::map<std::vector<std::uint32_t>, CacheEntry> entries_;
  bool enabled_;
  std::uint64_t sizeLimit_;
  std::uint64_t totalSize_ = 0;
  boost::filesystem::path directory_;
  boost::filesystem::path indexFile_;
};

// The bytes of a section as text.
std::string readElfSectionText(const ElfReader& reader, const std::string& name);

}  // namespace qvn::korl
