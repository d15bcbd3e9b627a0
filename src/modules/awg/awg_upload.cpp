// The ELF upload of the AWG module: every core's image, checked against its
// device, written into the core's data node while the device reports how far
// it has taken it in.

#include <algorithm>
#include <cmath>
#include <cstring>
#include <cstdio>
#include <fstream>
#include <vector>

#include <boost/crc.hpp>
#include <boost/filesystem/operations.hpp>

#include "foundation/exception.hpp"
#include "foundation/logging/log_record.hpp"
#include "foundation/time/time_utils.hpp"
#include "korl/elf/elf_reader.hpp"
#include "modules/awg/awg_module.hpp"
#include "paths/vector_element_type.hpp"
#include "qvn/qv_types.h"
#include "session/client_session.hpp"

namespace qvn::awg {
namespace {

namespace fs = boost::filesystem;

// The smallest bitstream revision an image asks for; 0 when it names none.
std::uint32_t minimumRevision(const std::string& file, std::uint64_t maxBytes) {
  // The file size limit is passed on to the reader because uploadCore's own size test may be out
  // of date by the time the file is opened here.
  const korl::ElfReader reader(file, maxBytes);
  const korl::ElfSection& section = reader.getSection(".version_bin");
  // The integer division lets a section of 16 to 19 bytes pass; the copy below takes the first 16.
  // Any other size counts as naming no revision.
  if (section.bytes.size() / 4 != 4) return 0;
  std::uint32_t words[4];
  std::memcpy(words, section.bytes.data(), sizeof words);
  // The third word is the minimum only while the fourth is zero.
  return words[3] == 0 ? words[2] : 0;
}

std::string hex4(std::uint16_t value) {
  char text[8];
  // Six characters and the terminator, so the eight bytes hold every 16-bit value.
  std::snprintf(text, sizeof text, "0x%04x", value);
  return text;
}

}  // namespace

// Works byte by byte, so the words of an image give the same result as the bytes of its file. The
// nine characters "123456789" give 0x29B1, and no bytes at all give the start value 0xFFFF.
std::uint16_t elfChecksum(const void* data, std::size_t size) {
  boost::crc_optimal<16, 0x1021, 0xFFFF, 0, false, false> crc;
  crc.process_bytes(data, size);
  return crc.checksum();
}

// Returning lets uploadCore go on, throwing ends the whole upload in uploadElf's handlers. A
// revision unknown on either side, in the image or on the device, only warns; the upload is
// refused just when both are known and the device's is the lower.
void AwgModule::checkRevision(const detail::AwgDevice& device, const std::string& file) {
  // The file may have grown since its size was checked.
  const std::uint32_t minimum = minimumRevision(file, device.props().maxElfSize);
  if (minimum == 0) {
    logging::LogRecord(logging::warning) << "No bitstream revision found in ELF file \"" << file
                                         << "\"";
    return;
  }
  const auto revision = static_cast<std::uint32_t>(
      session().getInt(resolveRevisionPath(device.props().revisionPath, device.deviceName())));
  logging::LogRecord(logging::info) << "ELF minimum bitstream revision: " << minimum;
  logging::LogRecord(logging::info) << "Device bitstream revision: " << revision;
  if (revision == 0) {
    logging::LogRecord(logging::warning)
        << "Skipping ELF file revision check due to missing device bitstream revision";
  } else if (revision < minimum) {
    const std::string text = "Cannot upload ELF file " + file +
                             " compiled for min. bitstream revision " + std::to_string(minimum) +
                             " to device with bitstream revision " + std::to_string(revision);
    appendStatus(text);
    BOOST_THROW_EXCEPTION(QVAPIException(text));
  }
}

// False when the image does not fit its device: the upload ends there.
bool AwgModule::uploadCore(std::uint64_t position) {
  // A position without an entry in either list throws here, and uploadElf turns that into a failed
  // upload.
  const detail::AwgDevice& device = *targets_.awgDevices.at(position);
  const std::uint64_t core = targets_.coreIndices.at(position);
  const NodePath dataPath = resolveAwgPath(device.props().elfDataPath, device.deviceName(), core);
  const std::string file = elfOutputPath(position).string();
  // Each core is held to the memory of its own device. An image too big
  // for it is refused before any of it is read.
  const std::uint64_t size = fs::file_size(file);
  const bool fits = size <= device.props().maxElfSize;
  if (fits) checkRevision(device, file);

  std::ifstream in(file, std::ios::binary);
  if (!in) BOOST_THROW_EXCEPTION(QVAPIException("Cannot open ELF file '" + file + "'."));
  std::string label = device.deviceName();
  if (targets_.coreCount > 1) label += ", core " + std::to_string(core);
  appendStatus("Uploading ELF file to device " + label);
  logging::LogRecord(logging::info) << "Uploading ELF file " << file << " to device " << label;
  // The node takes 32-bit words, so a file of 10 bytes is refused. This test comes before the one
  // for size: a file that fails both is reported for its length.
  if (size % elementTypeSize(QV_VECTOR_ELEMENT_TYPE_UINT32) != 0) {
    BOOST_THROW_EXCEPTION(Exception("File length does not match data type border."));
  }
  if (!fits) {
    // uploadElf returns at once when this method returns false and does not reach its own failure
    // status, so the status has to be set here.
    elfStatusParam_->setInt(1);
    appendStatus("Error: ELF file too big for device memory.");
    return false;
  }
  std::vector<std::uint32_t> words(size / 4);
  in.read(reinterpret_cast<char*>(words.data()), static_cast<std::streamsize>(size));
  // A file that shrank after its size was taken gives fewer bytes than asked for.
  if (static_cast<std::uint64_t>(in.gcount()) != size) {
    BOOST_THROW_EXCEPTION(Exception("Failed to read ELF file."));
  }
  in.close();
  // Taken from the buffer that is sent, not from a second reading of the file, so it describes
  // exactly the words passed to setVector.
  const std::uint16_t checksum = elfChecksum(words.data(), size);

  {
    const auto cancel =
        std::make_shared<ElfUploadCancelCallback>(cancelRequested_, options_.callbackTiming);
    const auto progress = std::make_shared<ElfUploadProgressCallback>(
        progressParam_, targets_.coreCount, position, options_.callbackTiming);
    // Both callbacks are registered before setVector, the call they are meant to accompany.
    session().setCancelCallback(cancel);
    session().setProgressCallback(progress);
    session().setVector(dataPath, words.data(), QV_VECTOR_ELEMENT_TYPE_UINT32, words.size());
  }
  // The return of setVector does not yet count as success; the device's own progress has to reach
  // 100 first.
  awaitDeviceProgress(device, core, position);

  // Published once the device is done, so a failed upload leaves the former checksum standing.
  // With several cores the last one's remains.
  checksumParam_->setInt(checksum);
  appendStatus("File successfully uploaded");
  logging::LogRecord(logging::info) << "Pattern upload successful with CRC " << hex4(checksum);
  return true;
}

// Polls until the device reports 100 percent and leaves early only by throwing, on a stall or a
// cancel. A first reading of 100 or more skips the loop altogether.
void AwgModule::awaitDeviceProgress(const detail::AwgDevice& device, std::uint64_t core,
                                    std::uint64_t position) {
  const NodePath path = resolveAwgPath(device.props().elfProgressPath, device.deviceName(), core);
  const double cores = static_cast<double>(std::max<std::uint64_t>(targets_.coreCount, 1));
  double percent = session().getDouble(path);
  double last = percent;
  std::uint64_t stalls = 0;
  // A reading that is no number is no progress: it never ends the wait.
  while (!(percent >= 100)) {
    percent = session().getDouble(path);
    // Readings that repeat or are no number count as stalls, and a changed number starts the count
    // afresh. With the default limit of 100 the 101st such reading in a row throws, after about 5
    // s of 50 ms pauses.
    if (std::isnan(percent) || percent == last) {
      if (++stalls > options_.progressStallLimit) {
        BOOST_THROW_EXCEPTION(Exception("Timeout during ELF file download to device."));
      }
    } else {
      stalls = 0;
      last = percent;
    }
    if (!std::isnan(percent)) {
      // Each core owns an equal share of the bar: 50 percent on position 1 of 4 cores gives (0.5 +
      // 1) / 4 = 0.375. The maximum keeps the bar from moving back, and the cap of 0.98 leaves 1.0
      // to uploadElf.
      const double value = std::max((percent / 100 + static_cast<double>(position)) / cores,
                                    progressParam_->getDouble());
      progressParam_->setDouble(std::clamp(value, 0.0, 0.98));
    }
    if (cancelRequested_) BOOST_THROW_EXCEPTION(QVInterruptException("File upload interrupted."));
    sleepMilliseconds(options_.progressPoll.count());
  }
}

// Uploads the cores in order and stops at the first that fails; cores done before it keep their
// new image. The status reads 2 while uploading, 0 after success and 1 after a failure.
bool AwgModule::uploadElf() {
  try {
    if (targets_.device.empty() && targets_.devices.empty()) {
      BOOST_THROW_EXCEPTION(QVAPIException("Device name/group missing."));
    }
    if (targets_.elfFile.empty()) BOOST_THROW_EXCEPTION(QVAPIException("ELF file name missing."));
    if (!detectCores(false)) {
      elfStatusParam_->setInt(1);
      return false;
    }
    elfStatusParam_->setInt(2);
    // awaitDeviceProgress only ever raises the progress, so it has to start from zero here.
    progressParam_->setDouble(0);
    for (std::uint64_t position = 0; position < targets_.coreCount; ++position) {
      if (!uploadCore(position)) return false;
    }
    // The progress before the state that says the upload is done.
    const auto publication = publicationLock();
    progressParam_->setDouble(1.0);
    elfStatusParam_->setInt(0);
    return true;
  } catch (const QVInterruptException& e) {
    // This handler stands before the general ones so that a cancel is reported as an interruption.
    appendStatus("Elf upload interrupted.");
    logging::LogRecord(logging::error) << "AWG module: elf upload interrupted. " << e.what();
  } catch (const Exception& e) {
    appendStatus(std::string("Elf upload failed. ") + e.what());
    logging::LogRecord(logging::error) << "AWG module: elf upload failed. " << e.what();
  } catch (const std::exception&) {
    appendStatus("Elf upload failed.");
    logging::LogRecord(logging::warning) << "AWG module: elf upload failed.";
  }
  // Reached from each of the three handlers.
  elfStatusParam_->setInt(1);
  return false;
}

}  // namespace qvn::awg
