/*
 * Builds a driver config by switching on the device kind; fields a case leaves unset keep what
 * AWGCompilerConfig starts with.
 */
#pragma once

#include "korl/common/awg_compiler_config.hpp"

namespace qvn::korl {

// The fields both drivers take from the core kind.
inline AWGCompilerConfig configFor(AwgDeviceType kind) {
  AWGCompilerConfig c;
  c.deviceType = kind;
  switch (kind) {
    case AwgDeviceType::norax:
      c.sampleFormat = 1;
      c.baseAddress = 0x80000000;
      c.unmanagedCache = true;
      c.fifoPlay = true;
      break;
    case AwgDeviceType::wmbqa:
      c.sampleFormat = 2;
      break;
    case AwgDeviceType::wmbsg:
    case AwgDeviceType::wmbqc:
      c.sampleFormat = 1;
      c.unmanagedCache = true;
      break;
    default:
      // Kinds without a case of their own, such as plxli, get this base address and nothing more.
      c.baseAddress = 0xD0000000;
  }
  return c;
}

}  // namespace qvn::korl
