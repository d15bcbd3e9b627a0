#include "korl/waves/cached_parser.hpp"

#include <gtest/gtest.h>

#include <sys/resource.h>

#include <cstdlib>
#include <fstream>

#include <boost/archive/text_oarchive.hpp>
#include <boost/filesystem.hpp>
#include <boost/serialization/map.hpp>
#include <boost/serialization/string.hpp>
#include <boost/serialization/vector.hpp>

#include "korl/waves/wavetable.hpp"
#include "support/log_capture.hpp"
#include "support/test_folder.hpp"

namespace qvn::korl {
namespace {

namespace fs = boost::filesystem;
using Key = std::vector<std::uint32_t>;

// 10 rows of two channels in the time-column layout: 40 bytes in the cache.
const char* const kTwoChannels =
    "% Time (s), A, B\n0,0.1,0.2\n1,0.3,0.4\n2,0.5,0.6\n3,0.7,0.8\n4,0.9,1.0\n"
    "5,0.1,0.2\n6,0.3,0.4\n7,0.5,0.6\n8,0.7,0.8\n9,0.9,1.0\n";

class CachedParserTest : public ::testing::Test {
 protected:
  std::shared_ptr<Waveform> waveform(const fs::path& source) {
    auto w = std::make_shared<Waveform>("w", 0, constants);
    w->file = std::make_shared<Waveform::File>();
    w->file->path = source.string();
    return w;
  }
  std::wstring cacheFolder() const { return (folder.path() / "cache").wstring(); }
  fs::path cache() const { return folder.path() / "cache"; }
  std::size_t cacheFiles() const {
    std::size_t n = 0;
    for (fs::directory_iterator it(cache()), end; it != end; ++it) {
      n += it->path().extension() == ".wave";
    }
    return n;
  }

  test::TestFolder folder;
  const DeviceConstants constants = getDeviceConstants(AwgDeviceType::norax);
};

TEST_F(CachedParserTest, ALimitOfZeroParsesWithoutACache) {
  CachedParser parser(0, cacheFolder());
  const auto source = folder.write("a.csv", kTwoChannels);
  auto w = waveform(source);
  EXPECT_FALSE(parser.enabled());
  EXPECT_TRUE(parser.makeKey(*w->file).empty());
  parser.parse(w, AwgDeviceType::norax);
  EXPECT_EQ(w->signal.samples.size(), 20u);
  EXPECT_FALSE(fs::exists(cache()));
}

TEST_F(CachedParserTest, ParsedFilesAreFoundAgainByContent) {
  const auto source = folder.write("a.csv", kTwoChannels);
  Key key;
  {
    CachedParser first(1 << 20, cacheFolder());
    auto w = waveform(source);
    first.parse(w, AwgDeviceType::norax);
    key = w->file->key;
    ASSERT_EQ(key.size(), 5u);
    EXPECT_EQ(w->file->format, 2);
    EXPECT_EQ(first.totalSize(), 40u);
    EXPECT_TRUE(fs::exists(first.cacheFilePath(key)));
    EXPECT_TRUE(fs::exists(cache() / "index"));
  }
  CachedParser second(1 << 20, cacheFolder());
  ASSERT_EQ(second.entries().size(), 1u);
  EXPECT_EQ(second.totalSize(), 40u);
  EXPECT_FALSE(second.entries().at(key).inUse);
  auto again = waveform(source);
  second.parse(again, AwgDeviceType::norax);
  // Read from the cache: the text was never classified.
  EXPECT_EQ(again->file->format, 0);
  EXPECT_EQ(again->file->key, key);
  EXPECT_EQ(again->signal.channels, 2);
  EXPECT_EQ(again->signal.samples.size(), 20u);
  EXPECT_DOUBLE_EQ(again->signal.samples[19], 1.0);
  EXPECT_TRUE(second.entries().at(key).inUse);

  // Other content, another entry; the old one stays.
  const auto edited = folder.write("b.csv", "0.5\n0.25\n");
  auto other = waveform(edited);
  second.parse(other, AwgDeviceType::norax);
  EXPECT_EQ(second.entries().size(), 2u);
  EXPECT_EQ(second.totalSize(), 44u);
  EXPECT_EQ(cacheFiles(), 2u);
}

TEST_F(CachedParserTest, CacheFileNamesSpellTheKeyInHex) {
  CachedParser parser(1, cacheFolder());
  EXPECT_EQ(parser.cacheFilePath({0xabcd, 1, 0xFFFFFFFF, 0, 0x12345678}).filename().string(),
            "csv0000abcd00000001ffffffff0000000012345678.wave");
}

// Entries of 40 and 50 bytes (keys k1 < k2) made in an earlier run.
class EvictionTest : public CachedParserTest {
 protected:
  void SetUp() override {
    CachedParser earlier(1000, cacheFolder());
    earlier.store(file, k1, 1, {0}, 0, std::vector<double>(20, 0.5), std::vector<std::uint8_t>(20));
    earlier.store(file, k2, 1, {0}, 0, std::vector<double>(25, 0.5), std::vector<std::uint8_t>(25));
  }
  void store(CachedParser& parser, const Key& key, std::size_t samples) {
    parser.store(file, key, 1, {0}, 0, std::vector<double>(samples, 0.5),
                 std::vector<std::uint8_t>(samples));
  }

  fs::path source = folder.write("s.csv", "0.5\n");
  Waveform::File file{source.string(), 0, 1, 1, {}};
  const Key k1{1, 1, 1, 1, 1};
  const Key k2{2, 2, 2, 2, 2};
  const Key k3{3, 3, 3, 3, 3};
};

TEST_F(EvictionTest, TheOldestUnusedEntriesGoFirst) {
  CachedParser parser(100, cacheFolder());
  EXPECT_EQ(parser.totalSize(), 90u);
  ASSERT_FALSE(parser.load(k2).data.empty());
  store(parser, k3, 15);
  EXPECT_EQ(parser.totalSize(), 80u);
  EXPECT_EQ(parser.entries().count(k1), 0u);
  EXPECT_FALSE(fs::exists(parser.cacheFilePath(k1)));
  EXPECT_TRUE(fs::exists(parser.cacheFilePath(k3)));
}

TEST_F(EvictionTest, EntriesInUseAreNeverEvicted) {
  CachedParser parser(100, cacheFolder());
  ASSERT_FALSE(parser.load(k1).data.empty());
  ASSERT_FALSE(parser.load(k2).data.empty());
  store(parser, k3, 15);
  EXPECT_EQ(parser.totalSize(), 90u);
  EXPECT_EQ(parser.entries().size(), 2u);
  EXPECT_FALSE(fs::exists(parser.cacheFilePath(k3)));
  // A smaller limit at start forgets the oldest until it holds.
  CachedParser smaller(60, cacheFolder());
  EXPECT_EQ(smaller.totalSize(), 50u);
}

// The index and the cache files are outside input.
TEST_F(CachedParserTest, IndexAndCacheFilesNeverReachOutsideTheirFolder) {
  fs::create_directories(cache());
  const auto sentinel = folder.write("victim", "keep me");
  const auto userFile = folder.write("cache/notes.txt", "mine");
  const Key real{7, 7, 7, 7, 7};
  const Key linked{8, 8, 8, 8, 8};
  std::map<Key, CachedParser::CacheEntry> entries;
  entries[real] = {"src.csv", (folder.path() / "victim").string(), 10, 1, real, false};
  entries[{9, 9, 9, 9, 9}] = {"src.csv", "../victim", 10, 2, {9, 9, 9, 9, 9}, false};
  entries[{1, 2}] = {"src.csv", "../victim", 10, 3, {1, 2}, false};
  entries[linked] = {"src.csv", "x", 10, 4, linked, false};
  {
    std::ofstream out((cache() / "index").string());
    boost::archive::text_oarchive archive(out, 0);
    archive << entries;
  }
  CachedParser probe(1000, cacheFolder());
  fs::create_symlink(sentinel, probe.cacheFilePath(linked));

  CachedParser parser(1000, cacheFolder());
  EXPECT_EQ(parser.entries().size(), 3u);  // the short key is dropped
  EXPECT_EQ(parser.totalSize(), 30u);
  EXPECT_TRUE(parser.load(real).data.empty());    // no cache file: forgotten
  EXPECT_TRUE(parser.load(linked).data.empty());  // a link, not an image
  EXPECT_FALSE(fs::exists(fs::symlink_status(parser.cacheFilePath(linked))));
  // Storing over a planted link replaces the link.
  fs::create_symlink(sentinel, parser.cacheFilePath(linked));
  parser.store({(folder.path() / "victim").string(), 0, 1, 1, {}}, linked, 1, {0}, 0, {0.5}, {0});
  EXPECT_FALSE(fs::is_symlink(parser.cacheFilePath(linked)));
  EXPECT_EQ(test::readFile(sentinel), "keep me");

  // A damaged index clears the folder's own files only.
  { std::ofstream((cache() / "index").string()) << "22 serialization::archive 17 0 0 999999999999"; }
  CachedParser cleared(1000, cacheFolder());
  EXPECT_TRUE(cleared.entries().empty());
  EXPECT_FALSE(fs::exists(parser.cacheFilePath(linked)));
  EXPECT_EQ(test::readFile(sentinel), "keep me");
  EXPECT_EQ(test::readFile(userFile), "mine");
}

// Growth of the peak resident memory while the index loads, in MiB; in a
// child process, so that nothing else of the test binary counts.
long indexLoadMemoryMiB(const std::wstring& folder) {
  rusage before{};
  getrusage(RUSAGE_SELF, &before);
  CachedParser parser(1000, folder);
  rusage after{};
  getrusage(RUSAGE_SELF, &after);
  return parser.entries().empty() ? (after.ru_maxrss - before.ru_maxrss) / 1024 : -1;
}

// A damaged index may declare any length; none is allocated beyond the
// index's own size.
TEST_F(CachedParserTest, DamagedIndexLengthsAllocateNothingBeyondTheIndexSize) {
  fs::create_directories(cache());
  // One entry: the key's word count and words, then the source file's name.
  const char* const indexes[] = {
      // a key word read as the name's length, 3.3 GB
      "22 serialization::archive 18 0 0 1 0 0 0 1 0 1025205792 0 0 3297417641 src.csv",
      "22 serialization::archive 18 0 0 1 0 0 0 1 0 1025205792 0 0 268435456 src.csv",
      // a key of 2^26 words
      "22 serialization::archive 18 0 0 1 0 0 0 67108864 0 1 2 3 4 5",
  };
  for (const char* text : indexes) {
    SCOPED_TRACE(text);
    { std::ofstream((cache() / "index").string()) << text; }
    EXPECT_EXIT(std::exit(indexLoadMemoryMiB(cacheFolder()) < 32 ? 0 : 1),
                ::testing::ExitedWithCode(0), "");
  }
}

TEST_F(CachedParserTest, DamagedCacheFilesAreRemovedAndTheTextParsedAgain) {
  const auto source = folder.write("a.csv", kTwoChannels);
  CachedParser parser(1 << 20, cacheFolder());
  auto w = waveform(source);
  parser.parse(w, AwgDeviceType::norax);
  const Key key = w->file->key;
  // Three channels claimed for two marker-bit entries.
  parser.store(*w->file, key, 3, {0, 0}, 0, w->signal.samples, w->signal.markers);
  CachedParser next(1 << 20, cacheFolder());
  auto again = waveform(source);
  next.parse(again, AwgDeviceType::norax);
  EXPECT_EQ(again->file->format, 2);  // parsed, not loaded
  EXPECT_EQ(again->signal.channels, 2);
  EXPECT_EQ(again->signal.samples, w->signal.samples);
  { std::ofstream(next.cacheFilePath(key).string()) << "not an image"; }
  CachedParser last(1 << 20, cacheFolder());
  auto third = waveform(source);
  last.parse(third, AwgDeviceType::norax);
  EXPECT_EQ(third->signal.samples, w->signal.samples);
}

// Guards against reading a cache file whole whatever its size: one larger
// than its index entry allows is a miss, parsed again and written anew.
TEST_F(CachedParserTest, CacheFilesLargerThanTheirEntryAreMisses) {
  const auto source = folder.write("a.csv", kTwoChannels);
  Key key;
  std::uint64_t written = 0;
  {
    CachedParser parser(1 << 20, cacheFolder());
    auto w = waveform(source);
    parser.parse(w, AwgDeviceType::norax);
    key = w->file->key;
    written = fs::file_size(parser.cacheFilePath(key));
    fs::resize_file(parser.cacheFilePath(key), 1 << 20);  // sparse
  }
  CachedParser next(1 << 20, cacheFolder());
  auto again = waveform(source);
  next.parse(again, AwgDeviceType::norax);
  EXPECT_EQ(again->file->format, 2);  // parsed, not loaded
  EXPECT_EQ(again->signal.samples.size(), 20u);
  EXPECT_EQ(fs::file_size(next.cacheFilePath(key)), written);
}

// Guards against holding the entries of an index of any size in memory: one
// over the bound is not read, and the cache starts empty.
TEST_F(CachedParserTest, AnIndexOverItsBoundIsNotReadAndTheCacheStartsEmpty) {
  fs::create_directories(cache());
  const fs::path index = cache() / "index";
  { std::ofstream(index.string()) << "22 serialization::archive 18 0 0 0\n"; }
  fs::resize_file(index, CachedParser::kMaxIndexBytes + 1);  // sparse
  const test::LogCapture log(logging::warning);
  CachedParser parser(1 << 20, cacheFolder());
  EXPECT_TRUE(parser.entries().empty());
  EXPECT_FALSE(fs::exists(index));
  EXPECT_TRUE(log.contains("has 16777217 bytes, more than the 16777216 bytes allowed"));
}

TEST_F(CachedParserTest, WavetablesParseTextFilesOnceThroughTheirCache) {
  const auto source = folder.write("a.csv", kTwoChannels);
  Wavetable table(constants, 0, 1 << 20, cacheFolder());
  auto w = table.addWaveformFile("a", 0, source.string());
  table.loadWaveform(w);
  EXPECT_EQ(w->signal.samples.size(), 20u);
  EXPECT_EQ(cacheFiles(), 1u);
}

}  // namespace
}  // namespace qvn::korl
