/*
 * Puts a read buffer in front of another stream, so that small reads cost fewer calls to it.
 * tryRead hands out kept bytes first and turns to readMore just for what is still lacking; writes
 * and socket calls go straight through. start_ and end_ mark the unread part of the buffer and are
 * shared by all reads, so one read has to finish before the next begins.
 */
#include "foundation/kj_asio/buffered_stream.hpp"

#include <algorithm>
#include <cstring>

namespace qvn::kj_asio {
namespace {

// A whole small message and the first bytes of the next one fit; larger
// reads go straight to the reader's memory.
constexpr size_t kBufferSize = 8192;

}  // namespace

BufferedStream::BufferedStream(kj::Own<kj::AsyncIoStream> inner)
    : inner_(kj::mv(inner)), buffer_(kBufferSize) {}

kj::Promise<size_t> BufferedStream::tryRead(void* buffer, size_t minBytes, size_t maxBytes) {
  auto* out = static_cast<kj::byte*>(buffer);
  const size_t taken = std::min(maxBytes, end_ - start_);
  if (taken > 0) {
    // A reader may pass no memory at all with a size of 0.
    std::memcpy(out, buffer_.data() + start_, taken);
  }
  start_ += taken;
  if (taken >= minBytes) {
    return taken;
  }
  // Fewer than minBytes were at hand, so all of them were taken and the buffer is empty.
  return readMore(out, minBytes, maxBytes, taken);
}

// The read buffer is empty here.
kj::Promise<size_t> BufferedStream::readMore(kj::byte* out, size_t minBytes, size_t maxBytes,
                                             size_t done) {
  if (maxBytes - done >= kBufferSize) {
    return inner_->tryRead(out + done, minBytes - done, maxBytes - done)
        .then([done](size_t got) { return done + got; });
  }
  // Say minBytes is 4, maxBytes 10 and done 3: a refill of 20 bytes gives the reader 7, returns 10
  // and keeps 13 for the next read. The callback uses this and out, so both must outlive the
  // promise.
  return inner_->tryRead(buffer_.data(), 1, buffer_.size())
      .then([this, out, minBytes, maxBytes, done](size_t got) -> kj::Promise<size_t> {
        if (got == 0) {
          return done;
        }
        const size_t taken = std::min(maxBytes - done, got);
        std::memcpy(out + done, buffer_.data(), taken);
        start_ = taken;
        end_ = got;
        if (done + taken >= minBytes) {
          return done + taken;
        }
        // Still short, so the whole refill was used up and the buffer is empty again.
        return readMore(out, minBytes, maxBytes, done + taken);
      });
}

kj::Promise<void> BufferedStream::write(const void* buffer, size_t size) {
  return inner_->write(buffer, size);
}

kj::Promise<void> BufferedStream::write(kj::ArrayPtr<const kj::ArrayPtr<const kj::byte>> pieces) {
  return inner_->write(pieces);
}

kj::Promise<void> BufferedStream::whenWriteDisconnected() { return inner_->whenWriteDisconnected(); }

void BufferedStream::shutdownWrite() { inner_->shutdownWrite(); }

void BufferedStream::abortRead() { inner_->abortRead(); }

void BufferedStream::getsockopt(int level, int option, void* value, kj::uint* length) {
  inner_->getsockopt(level, option, value, length);
}

void BufferedStream::setsockopt(int level, int option, const void* value, kj::uint length) {
  inner_->setsockopt(level, option, value, length);
}

void BufferedStream::getsockname(struct sockaddr* addr, kj::uint* length) {
  inner_->getsockname(addr, length);
}

void BufferedStream::getpeername(struct sockaddr* addr, kj::uint* length) {
  inner_->getpeername(addr, length);
}

kj::Maybe<int> BufferedStream::getFd() const { return inner_->getFd(); }

}  // namespace qvn::kj_asio
