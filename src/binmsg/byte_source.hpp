#pragma once

#include <cstdint>
#include <vector>

namespace qvn::binmsg {

// The bytes of one receive: valid size bytes from the start of the data, of
// which those from the read position on are still unread.
class ByteSource {
 public:
  explicit ByteSource(std::size_t capacity = 0) : data_(capacity) {}

  bool hasData() const { return position_ < validSize_; }
  std::size_t unread() const { return validSize_ - position_; }
  const std::uint8_t* readPosition() const { return data_.data() + position_; }
  void advance(std::size_t count) { position_ += count; }
  std::uint8_t readByte() { return data_[position_++]; }
  // Replaces the target's content by all unread bytes (keeping its storage)
  // and leaves nothing unread.
  void takeRest(std::vector<std::uint8_t>& target);

  std::size_t validSize() const { return validSize_; }
  void reset() {
    validSize_ = 0;
    position_ = 0;
  }
  // Makes the first size bytes of the data the unread content.
  void setValid(std::size_t size);
  std::vector<std::uint8_t>& data() { return data_; }

 private:
  std::vector<std::uint8_t> data_;
  std::size_t position_ = 0;
  std::size_t validSize_ = 0;
};

}  // namespace qvn::binmsg
