/*
 * Parses a text file of hex digits into a caller's buffer. writeBuffer checks its arguments,
 * zeroes the buffer and opens the file; parseFile reads it in blocks and passes each byte to
 * MemParser::feed. The parser collects a token's digits and acts on the token when the blank or
 * slash after it arrives, either writing bytes or moving the write position. The first code other
 * than success ends the load, and bytes written up to then stay in the buffer.
 */
#include "foundation/filesystem/mem_file.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <cstring>
#include <limits>
#include <string>

namespace qvn {
namespace {

constexpr std::size_t kBlockSize = 4096;
constexpr std::size_t kMaxTokenDigits = 4095;

int hexValue(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool isBlank(unsigned char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// The grammar as a byte-at-a-time machine, so that blocks may split the file anywhere.
class MemParser {
 public:
  MemParser(std::uint8_t* buffer, std::uint32_t size, std::int32_t* used)
      : buffer_(buffer), size_(size), used_(used) {
    digits_.reserve(kMaxTokenDigits);
  }

  QVResult_enum feed(unsigned char c) {
    switch (state_) {
      case State::lineComment:
        if (c == '\n') state_ = State::between;
        return result::success;
      case State::blockComment:
        // The test needs the flag as the previous byte left it, so it has to come before the
        // update.
        if (c == '/' && afterStar_) state_ = State::between;
        afterStar_ = c == '*';
        return result::success;
      case State::slash:
        return openComment(c);
      case State::data:
      case State::address:
        return continueToken(c);
      case State::between:
        return startToken(c);
    }
    return result::commandFailed;
  }

 private:
  enum class State { between, data, address, slash, lineComment, blockComment };

  QVResult_enum openComment(unsigned char c) {
    if (c == '/') {
      state_ = State::lineComment;
    } else if (c == '*') {
      state_ = State::blockComment;
      afterStar_ = true;  // the opening star already counts: "/*/" is closed
    } else {
      return result::commandFailed;
    }
    return result::success;
  }

  QVResult_enum startToken(unsigned char c) {
    digits_.clear();
    if (c == '@') {
      state_ = State::address;
    } else if (c == '/') {
      state_ = State::slash;
    } else if (hexValue(c) >= 0) {
      state_ = State::data;
      digits_ += static_cast<char>(hexValue(c));
    } else if (!isBlank(c)) {
      return result::commandFailed;
    }
    return result::success;
  }

  QVResult_enum continueToken(unsigned char c) {
    if (hexValue(c) >= 0) {
      if (digits_.size() == kMaxTokenDigits) return result::bufferTooSmall;
      digits_ += static_cast<char>(hexValue(c));
      return result::success;
    }
    if (!isBlank(c) && c != '/') return result::commandFailed;
    const QVResult_enum code = state_ == State::data ? writeData() : moveTo();
    // The slash that ended the token also opens a comment, and feed will not see that byte again,
    // so the state has to record it.
    state_ = c == '/' ? State::slash : State::between;
    return code;
  }

  // Folds the digits into an offset, most significant first: "@1F" gives 1, then 1 * 16 + 15 = 31.
  // Capping at each step keeps the 64-bit product from overflowing however long the token is. An
  // offset past the buffer is no error here; writeByte refuses it once a byte is due.
  QVResult_enum moveTo() {
    constexpr std::uint64_t kMax = std::numeric_limits<std::uint32_t>::max();
    std::uint64_t offset = 0;
    for (std::size_t i = 0; i < digits_.size() && offset < kMax; ++i) {
      offset = std::min(offset * 16 + nibble(i), kMax);
    }
    position_ = offset;
    return result::success;
  }

  // Pairs digits from the right end: "ABC" has an odd count, so A is written alone as 0x0A and the
  // loop goes on at index 1 with 0xBC.
  QVResult_enum writeData() {
    std::size_t i = digits_.size() % 2;
    QVResult_enum code = i == 1 ? writeByte(nibble(0)) : result::success;
    for (; i < digits_.size() && code == result::success; i += 2) {
      code = writeByte(nibble(i) * 16 + nibble(i + 1));
    }
    return code;
  }

  std::uint8_t nibble(std::size_t i) const { return static_cast<std::uint8_t>(digits_[i]); }

  QVResult_enum writeByte(unsigned value) {
    if (position_ >= size_) return result::bufferTooSmall;
    buffer_[position_++] = static_cast<std::uint8_t>(value);
    // Moving back to a lower address and writing there must not shrink the reported size, hence
    // the comparison.
    if (used_ != nullptr && position_ > static_cast<std::uint64_t>(*used_)) {
      *used_ = static_cast<std::int32_t>(position_);
    }
    return result::success;
  }

  std::uint8_t* buffer_;
  std::uint64_t size_;
  std::int32_t* used_;
  State state_ = State::between;
  std::string digits_;  // nibble values, not characters
  std::uint64_t position_ = 0;
  bool afterStar_ = false;
};

QVResult_enum parseFile(int fd, MemParser& parser) {
  unsigned char block[kBlockSize];
  for (;;) {
    const ssize_t count = ::read(fd, block, sizeof block);
    if (count < 0) {
      // A signal arriving before any data was read is no failure; the read is simply repeated.
      if (errno == EINTR) continue;
      return result::fileError;
    }
    if (count == 0) return result::success;
    for (ssize_t i = 0; i < count; ++i) {
      const QVResult_enum code = parser.feed(block[i]);
      if (code != result::success) return code;
    }
  }
}

}  // namespace

QVResult_enum writeBuffer(const char* fileName, std::uint8_t* buffer, std::uint32_t bufferSize,
                          std::int32_t* usedSize) {
  if (usedSize != nullptr) {
    *usedSize = 0;
  }
  // usedSize is a signed 32-bit count, so a larger buffer could have an end it cannot hold.
  if (fileName == nullptr || buffer == nullptr ||
      bufferSize > static_cast<std::uint32_t>(std::numeric_limits<std::int32_t>::max())) {
    return result::invalidArgument;
  }
  std::memset(buffer, 0, bufferSize);
  const int fd = ::open(fileName, O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    return result::fileError;
  }
  MemParser parser(buffer, bufferSize, usedSize);
  const QVResult_enum code = parseFile(fd, parser);
  ::close(fd);
  return code;
}

}  // namespace qvn
