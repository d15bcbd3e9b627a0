/*
 * Uploads small generated ELF files through the AWG module to simulated devices and checks what
 * arrives, what the status text says and how failures end. A test writes files named after device
 * and core into the module's elf folder, sets device and file name, and requests the upload; the
 * module's thread resets elf/upload to 0 when the request is served, and only then are results
 * read. The group tests repeat this over several cores, whose files are uploaded one after
 * another. The last test leaves the module out and interrupts a large vector write on a bare
 * session.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <sstream>
#include <atomic>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <boost/filesystem/operations.hpp>

#include "connection_factory/brief_binmsg.hpp"
#include "foundation/exception.hpp"
#include "foundation/time/time_utils.hpp"
#include "korl/elf/elf_writer.hpp"
#include "modules/awg/awg_module.hpp"
#include "modules/awg/awg_test_support.hpp"
#include "session/client_session.hpp"
#include "session/session_fixture.hpp"
#include "session/session_log.hpp"
#include "support/test_folder.hpp"

namespace qvn::awg {
namespace {

namespace fs = boost::filesystem;

// An image whose ".version_bin" holds the words given, padded to a
// multiple of 4 bytes plus `extra` bytes.
std::vector<std::uint8_t> image(const std::vector<std::uint32_t>& versionWords,
                                std::uint32_t seed = 1) {
  korl::ElfWriter elf(2);
  // The seed changes the text words, 11 giving 11, 33 and 77, so that images for different cores
  // can be told apart after the upload.
  elf.addTextSection({seed, seed * 3, seed * 7, 0xdeadbeef});
  elf.addSection(versionWords.data(), static_cast<std::uint32_t>(4 * versionWords.size()),
                 ".version_bin");
  std::ostringstream out;
  // A fatal ASSERT_TRUE cannot be used here, because the function returns a value.
  EXPECT_TRUE(elf.write(out));
  const std::string bytes = out.str();
  return {bytes.begin(), bytes.end()};
}

// Word 2 is the minimum bitstream revision, 68893, that the refusal text quotes. It counts only if
// word 3 exists and is 0, as the first rows of UploadOutcomes show.
const std::vector<std::uint32_t> kWmbSgVersion{0x01020003, 0x7274736f, 68893, 0};

// A missing folder would go unnoticed, since a stream that fails to open writes nothing and does
// not throw. The elf folder is there because the fixture has made the module first.
void writeFile(const fs::path& path, const std::vector<std::uint8_t>& bytes) {
  std::ofstream(path.string(), std::ios::binary)
      .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}


// The two NORAX8 devices differ in the option after the type, which the test on device memory
// depends on.
simserver::SimServerOptions uploadDevices() {
  simserver::SimServerOptions options;
  options.devices = {"dev8001:NORAX8", "dev8002:NORAX8:GRP", "dev12002:WMBSG8"};
  return options;
}

// An AWG module with fast progress polling on a session of its own.
class AwgUploadTest : public ::testing::Test {
 protected:
  AwgUploadTest() : session("127.0.0.1", server.port(), test::makePatientBinmsg(), 6) {
    session.connect();
    AwgModuleOptions options;
    options.progressPoll = std::chrono::milliseconds(1);
    // Made directly and not through the factory, since the test passes its own polling interval;
    // start then has to be called here.
    module = std::make_shared<AwgModule>(carrier, session, folder.path().string(), "", options);
    module->start();
  }
  // The thread is stopped and joined before the members it works with are destroyed.
  ~AwgUploadTest() override {
    module->requestStop();
    module->join();
  }

  // Gives names such as "dev8001_1_prog.elf". The core number counts per device, so in a group it
  // starts again at 0 for the second device.
  fs::path elfPath(const std::string& device, int core, const std::string& name = "prog.elf") {
    return folder.path() / "awg" / "elf" / (device + "_" + std::to_string(core) + "_" + name);
  }
  // Selects the device, asks for an upload and waits until it was served.
  void upload(const std::string& device, const std::string& file = "prog.elf") {
    module->setString("device", device);
    module->setString("elf/file", file);
    module->execute();
    // Set last, since it is the request itself and the device and file name must be in place by
    // then.
    module->setInt("elf/upload", 1);
    // A failed ASSERT_TRUE leaves this helper but not the test that called it, so the checks after
    // the call still run.
    ASSERT_TRUE(eventually([&] { return module->getInt("elf/upload") == 0; }));
  }
  std::vector<std::string> statusLines() {
    std::vector<std::string> lines;
    std::istringstream text(module->getString("compiler/statusstring"));
    for (std::string line; std::getline(text, line);) lines.push_back(line);
    return lines;
  }
  // Throws if the node holds something other than a vector. A core that was never written gives an
  // empty vector, which the memory test relies on.
  std::vector<std::uint8_t> uploaded(const std::string& path) {
    const simserver::Reading reading = server.model().read(server.model().find(path).at(0));
    return std::get<simserver::VectorValue>(reading.value).bytes;
  }

  // The order matters: the session takes the server's port when it is constructed, and the module
  // is built on the carrier and the session, so it comes last and goes first.
  simserver::SimServer server{uploadDevices()};
  test::TestFolder folder;
  threading::ExceptionCarrier carrier{16};
  ClientSession session;
  std::shared_ptr<AwgModule> module;
};

// 0x29B1 is the usual check value of this CRC for "123456789". An empty input returns the start
// value 0xFFFF, and because that start is not zero, four zero bytes still change the result.
TEST(ElfChecksumTest, CcittFalse) {
  const std::pair<std::string, std::uint16_t> cases[] = {
      {"123456789", 0x29B1}, {"", 0xFFFF}, {"A", 0xB915}, {std::string(4, '\0'), 0x84C0}};
  for (const auto& [bytes, crc] : cases) {
    EXPECT_EQ(elfChecksum(bytes.data(), bytes.size()), crc) << bytes;
  }
}

TEST_F(AwgUploadTest, UploadOutcomes) {
  const std::string sg = "dev12002";
  const std::string revision = "/dev12002/system/fpgarevision";
  const std::string warning = "No bitstream revision found in ELF file \"" +
                              elfPath(sg, 0).string() + "\"";
  const std::string uploading = "Uploading ELF file to device dev12002";
  const std::string done = "File successfully uploaded";
  const std::string refusal = "Cannot upload ELF file " + elfPath(sg, 0).string() +
                              " compiled for min. bitstream revision 68893 to device with "
                              "bitstream revision 68892";
  struct Case {
    const char* name;
    std::vector<std::uint8_t> file;  // empty: no file
    std::int64_t deviceRevision;
    std::vector<std::string> lines;
    std::int64_t elfStatus;
    std::string logged;  // a warning that must be logged
  };
  std::vector<std::uint8_t> odd = image(kWmbSgVersion);
  // One more byte makes the length no multiple of 4 while the version section stays readable, so
  // the upload passes the revision check and fails on the length.
  odd.push_back(0);
  // Without a usable revision in the file or on the device, the upload goes ahead with a warning.
  // An equal revision passes; one below is refused before any "Uploading" line, and the refusal
  // appears twice, alone and after "Elf upload failed." A missing file gives that phrase without a
  // reason.
  const Case cases[] = {
      {"three words", image({1, 2, 68893}), 70000, {uploading, done}, 0, warning},
      {"word 3 set", image({1, 2, 68893, 1}), 70000, {uploading, done}, 0, warning},
      {"word 2 zero", image({1, 2, 0, 0}), 70000, {uploading, done}, 0, warning},
      {"revision 0", image(kWmbSgVersion), 0, {uploading, done}, 0,
       "Skipping ELF file revision check due to missing device bitstream revision"},
      {"revision equal", image(kWmbSgVersion), 68893, {uploading, done}, 0, ""},
      {"revision below", image(kWmbSgVersion), 68892,
       {refusal, "Elf upload failed. " + refusal}, 1, ""},
      {"4097 bytes", odd, 70000,
       {uploading, "Elf upload failed. File length does not match data type border."}, 1, ""},
      {"missing file", {}, 70000, {"Elf upload failed."}, 1, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Removes the file of the row before, which the row without a file would otherwise upload.
    // Nothing happens if there is none.
    fs::remove(elfPath(sg, 0));
    if (!c.file.empty()) writeFile(elfPath(sg, 0), c.file);
    server.model().store(revision, c.deviceRevision);
    test::LogCapture log;
    upload(sg);
    EXPECT_EQ(statusLines(), c.lines);
    EXPECT_EQ(module->getInt("elf/status"), c.elfStatus);
    if (!c.logged.empty()) {
      const auto warnings = test::messagesAt(log, "warning");
      EXPECT_NE(std::find(warnings.begin(), warnings.end(), c.logged), warnings.end());
    }
    if (c.elfStatus == 0) {
      EXPECT_EQ(uploaded("/dev12002/sgchannels/0/awg/elf/data"), c.file);
      EXPECT_EQ(module->getInt("elf/checksum"), elfChecksum(c.file.data(), c.file.size()));
      EXPECT_EQ(module->getDouble("progress"), 1.0);
    }
  }

  // No file name: nothing is read or written.
  const std::uint64_t changes = server.model().changeCount();
  upload(sg, "");
  EXPECT_EQ(statusLines(), std::vector<std::string>{"Elf upload failed. ELF file name missing."});
  EXPECT_EQ(module->getInt("elf/status"), 1);
  EXPECT_EQ(server.model().changeCount(), changes);
}

TEST_F(AwgUploadTest, RefusedWriteStalledDeviceAndStop) {
  writeFile(elfPath("dev12002", 0), image(kWmbSgVersion));
  // The refusal as a session of its own reports it.
  const NodePath data("/dev12002/sgchannels/0/awg/elf/data");
  server.model().refuseSets(data.str());
  std::string refusedText;
  {
    // A separate session learns the text of the refusal at run time, so the test need not spell it
    // out. The module must then report the same text behind its own prefix.
    ClientSession probe("127.0.0.1", server.port(), test::makePatientBinmsg(), 6);
    probe.connect();
    try {
      const std::uint32_t word = 1;
      probe.setVector(data, &word, 2, 1);
    } catch (const Exception& e) {
      refusedText = e.what();
    }
  }
  ASSERT_FALSE(refusedText.empty());
  upload("dev12002");
  // Lifted before the stall cases, whose uploads would otherwise be refused and never reach the
  // polling.
  server.model().allowSets();
  EXPECT_EQ(statusLines(), (std::vector<std::string>{"Uploading ELF file to device dev12002",
                                                     "Elf upload failed. " + refusedText}));
  EXPECT_EQ(module->getInt("elf/status"), 1);

  // A stalled device and one that reads no number both time out. "progress" follows
  // every reading, so a device stuck at 22 % from the start shows 0.22.
  for (const double stall : {22.0, std::numeric_limits<double>::quiet_NaN()}) {
    SCOPED_TRACE(stall);
    server.model().stallElfProgress("dev12002", stall);
    upload("dev12002");
    EXPECT_EQ(statusLines().back(), "Elf upload failed. Timeout during ELF file download to device.");
    EXPECT_EQ(module->getInt("elf/status"), 1);
    // A device that reads NaN has no progress to compare, so only the stalled value is checked.
    if (!std::isnan(stall)) {
      EXPECT_DOUBLE_EQ(module->getDouble("progress"), 0.22);
    }
  }

  // A parameter set while the progress is polled interrupts.
  server.model().stallElfProgress("dev12002", 40.0);
  // The upload helper cannot be used here, because it waits for the end and the test has to act in
  // the middle. The device is still selected and the module still executing from the calls above.
  module->setString("elf/file", "prog.elf");
  module->setInt("elf/upload", 1);
  // Status 2 shows that the upload is under way; a parameter set earlier would not meet the
  // polling.
  ASSERT_TRUE(eventually([&] { return module->getInt("elf/status") == 2; }));
  module->setString("compiler/waveforms", "a");
  ASSERT_TRUE(eventually([&] { return module->getInt("elf/upload") == 0; }));
  EXPECT_EQ(statusLines().back(), "Elf upload interrupted.");
  EXPECT_EQ(module->getInt("elf/status"), 1);
  // Timeouts, refusals and interruptions end in the status text and do not stop the module with an
  // exception.
  EXPECT_FALSE(module->threw());
}

TEST_F(AwgUploadTest, TwoCoresOfAChannelGroup) {
  // Grouping 1 joins two cores, so the default index 0 uploads to cores 0 and 1 and needs a file
  // for each.
  server.model().store("/dev8001/system/awg/channelgrouping", std::int64_t{1});
  const std::vector<std::uint32_t> norax{1, 0x646e6176, 69315, 0};
  const auto first = image(norax, 11);
  const auto second = image(norax, 12);
  writeFile(elfPath("dev8001", 0), first);
  writeFile(elfPath("dev8001", 1), second);

  std::atomic<bool> stop{false};
  std::vector<std::pair<double, std::size_t>> samples;  // progress, "Uploading" lines
  std::thread reader([&] {
    while (!stop) {
      // The progress is read before the text. The text may then be newer and list one core more,
      // which only loosens the bound below; the other order could pair a text of one core with the
      // progress of the second and fail for no reason.
      const double progress = module->getDouble("progress");
      const std::string text = module->getString("compiler/statusstring");
      std::size_t cores = 0;
      for (std::size_t at = text.find("Uploading"); at != std::string::npos;
           at = text.find("Uploading", at + 1)) {
        ++cores;
      }
      samples.emplace_back(progress, cores);
    }
  });
  upload("dev8001");
  stop = true;
  reader.join();
  EXPECT_EQ(statusLines(),
            (std::vector<std::string>{"Uploading ELF file to device dev8001, core 0",
                                      "File successfully uploaded",
                                      "Uploading ELF file to device dev8001, core 1",
                                      "File successfully uploaded"}));
  EXPECT_EQ(uploaded("/dev8001/awgs/0/elf/data"), first);
  EXPECT_EQ(uploaded("/dev8001/awgs/1/elf/data"), second);
  // The checksum parameter is left with the value of the core uploaded last.
  EXPECT_EQ(module->getInt("elf/checksum"), elfChecksum(second.data(), second.size()));
  double last = 0;
  for (const auto& [progress, cores] : samples) {
    // 1.0 is the value set at the end of the whole upload and is not bound by the limits for a
    // running one.
    if (progress == 1.0) continue;
    EXPECT_GE(progress, last);
    // With two cores each has half of the scale, so progress may not pass 0.5 before the second
    // "Uploading" line appears, and it stays at or below 0.98 until all is done.
    EXPECT_LE(progress, cores <= 1 ? 0.5 : 0.98) << cores;
    last = progress;
  }
  EXPECT_EQ(module->getDouble("progress"), 1.0);
}

// Each core is held to its own device's memory: the second device of this
// group has no memory extension.
TEST_F(AwgUploadTest, EachCoreIsCheckedAgainstItsOwnDevice) {
  server.model().store("/qv/mds/groups/0/devices", std::string("dev8002,dev8001"));
  server.model().store("/qv/mds/groups/0/status", std::int64_t{2});
  server.model().store("/dev8002/system/awg/channelgrouping", std::int64_t{-1});
  const std::vector<std::uint32_t> norax{1, 0x646e6176, 69315, 0};
  // dev8002 leads the group with four cores and its own option, and its files are small enough to
  // pass.
  for (int core = 0; core < 4; ++core) writeFile(elfPath("dev8002", core), image(norax, core));
  writeFile(elfPath("dev8001", 0), image(norax));
  // Grows the file to just over 256 MiB. The four extra bytes keep the length a multiple of 4, so
  // the size is what fails, and the ELF content at the front stays as written.
  fs::resize_file(elfPath("dev8001", 0), 0x10000000 + 4);
  writeFile(elfPath("dev8001", 1), image(norax));

  upload("dev8002");
  const auto lines = statusLines();
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back(), "Error: ELF file too big for device memory.");
  // The cores of dev8002 were already done when the fifth file was refused, and they are not
  // undone.
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "File successfully uploaded"), 4);
  EXPECT_EQ(module->getInt("elf/status"), 1);
  EXPECT_TRUE(uploaded("/dev8001/awgs/0/elf/data").empty());
  EXPECT_TRUE(uploaded("/dev8001/awgs/1/elf/data").empty()) << "later cores are left alone";
}

// A cancel callback that throws in the middle of a vector write.
struct ThrowingCancel : CancelCallback {
  // The third check throws and the others return false, so the write has begun when it is broken
  // off.
  int calls = 0;
  bool isCancelled() override {
    if (++calls == 3) BOOST_THROW_EXCEPTION(QVInterruptException("File upload interrupted."));
    return false;
  }
};

TEST(AwgUploadSessionTest, AnInterruptedWriteLeavesTheSessionUsable) {
  simserver::SimServerOptions options;
  options.devices = {"dev12002:WMBSG8"};
  test::SessionOnSimServer on(options);
  // A known value that differs from channel 1's 0, so the reads after the interruption show
  // whether each answer belongs to its request.
  on.server.model().store("/dev12002/sgchannels/0/awg/enable", std::int64_t{1});
  const auto cancel = std::make_shared<ThrowingCancel>();
  on.session->setCancelCallback(cancel);
  // 4194304 words, or 16 MiB. The write has to be long enough for at least three cancel checks, or
  // it would finish and reach ADD_FAILURE.
  const std::vector<std::uint32_t> words(4 << 20, 7);
  try {
    on.session->setVector(NodePath("/dev12002/sgchannels/0/awg/elf/data"), words.data(), 2,
                          words.size());
    ADD_FAILURE();
  } catch (const QVInterruptException& e) {
    EXPECT_STREQ(e.what(), "File upload interrupted.");
  }
  // Taken out before the session is used again, so that the calls below run without a cancel
  // check.
  on.session->setCancelCallback({});
  EXPECT_EQ(on.session->getInt(NodePath("/dev12002/sgchannels/0/awg/enable")), 1);
  const std::vector<std::uint32_t> next{1, 2, 3};
  on.session->setVector(NodePath("/dev12002/sgchannels/0/awg/elf/data"), next.data(), 2, 3);
  const simserver::Reading reading =
      on.server.model().read(on.server.model().find("/dev12002/sgchannels/0/awg/elf/data").at(0));
  // Three words of 4 bytes: the new vector stands alone, with nothing left of the interrupted one.
  EXPECT_EQ(std::get<simserver::VectorValue>(reading.value).bytes.size(), 12u);
  EXPECT_EQ(on.session->getInt(NodePath("/dev12002/sgchannels/1/awg/enable")), 0);
}

}  // namespace
}  // namespace qvn::awg
