#include "binmsg/byte_source.hpp"

namespace qvn::binmsg {

void ByteSource::takeRest(std::vector<std::uint8_t>& target) {
  target.assign(readPosition(), readPosition() + unread());
  position_ = validSize_;
}

void ByteSource::setValid(std::size_t size) {
  if (data_.size() < size) {
    data_.resize(size);
  }
  validSize_ = size;
  position_ = 0;
}

}  // namespace qvn::binmsg
