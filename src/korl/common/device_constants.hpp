#pragma once

#include <cstdint>

#include "korl/common/awg_device_type.hpp"

namespace qvn::korl {

// Everything the compiler's stages need to know about a target core. Lengths
// in samples count one channel; sizes in bytes are bytes of waveform memory.
// A plain value made once per compiler; every stage reads the driver's copy.
struct DeviceConstants {
  std::uint32_t deviceType;
  // Set where the core can only play through its waveform FIFO (the
  // compiler facade checks a configuration against it).
  bool fifoPlayOnly;
  // The device word of the image's ".version_bin": the smallest bitstream
  // revision the program needs.
  std::uint32_t minBitstreamRevision;
  // Bytes of the waveform cache that the cache model and prefetch fill.
  std::uint32_t cacheSizeBytes;
  // The cache model rounds allocations up to a multiple of this.
  std::uint32_t cacheGranularityBytes;
  // Waveform FIFO: block size and alignment of its allocations.
  std::uint32_t fifoBlockBytes;
  // Blocks of a FIFO allocation without, and with, per-waveform sizes.
  std::uint32_t fifoBlockCount;
  std::uint32_t fifoSizedBlockCount;
  // FIFO mode: the prefetch pass looks no further ahead than a waveform of
  // more blocks than this.
  std::uint32_t fifoLookaheadBlocks;
  // Byte alignment of a waveform when it is made.
  std::uint32_t waveAlignment;
  // The number of general registers (R0 to R15 for 16).
  std::uint64_t registerCount;
  // Addresses of user registers are below this.
  std::uint64_t userRegisterLimit;
  std::uint32_t cyclePicoseconds;
  // A wait of at most this many cycles is built from single instructions.
  std::uint32_t waitOverheadCycles;
  // Shorter waveforms are zero-extended to this.
  std::uint32_t minWaveformLength;
  // Waveform lengths are rounded up to a multiple of this.
  std::uint32_t waveformGranularity;
  // Shortest waveform for playWaveDigTrigger; 0: no limit.
  std::uint32_t minDigTriggerWaveformLength;
  // Shortest waveform that assignWaveIndex gives an index.
  std::uint32_t minIndexedWaveformLength;
  std::uint32_t bitsPerSample;
  // Counters that getCnt may read.
  std::uint32_t counterCount;
  // Words of instruction memory: a larger program is refused.
  std::uint64_t instructionMemoryWords;
  // Most waveforms a program may load.
  std::uint64_t maxWaveforms;
  // NORAX: getUserReg also writes this to user register 105.
  std::uint32_t userRegReadValue;
  // Hz; the default DEVICE_SAMPLE_RATE.
  double sampleClock;
  // The Vorta data codes are multiples of 2 to this power.
  std::uint32_t vortaDataShift;
  // Above 0: resetOscPhase also writes this to user register 105.
  std::uint32_t oscResetValue;
  // The image holds no waveform directory.
  bool noWaveDirectory;
  // Oscillators the frequency builtins address.
  std::uint32_t oscillatorCount;
  // A play without waveform data does not hand its waveform state on.
  bool emptyPlayHandling;
};

// The constants of exactly one target kind; QVAWGCompilerException
// "Instantiated compiler for unsupported device type" for anything else.
DeviceConstants getDeviceConstants(AwgDeviceType type);

// Bytes of waveform memory that channels x length samples take: the length
// rounded up to the granularity and raised to minLength, 0 for length 0.
// A size beyond 32 bits gives 0xFFFFFFFF, which no waveform memory holds.
std::uint32_t waveformSizeInBytes(std::uint32_t channels, std::uint32_t length,
                                  std::uint32_t minLength, const DeviceConstants& constants);

}  // namespace qvn::korl
