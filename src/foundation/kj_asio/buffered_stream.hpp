#pragma once

#include <cstddef>
#include <vector>

#include <kj/async-io.h>

namespace qvn::kj_asio {

// A stream over another whose reads take what the socket holds in one go
// and serve the small reads of a message reader from there: a small message
// then costs one system call instead of three. Writes pass straight on.
// Loop thread only.
class BufferedStream final : public kj::AsyncIoStream {
 public:
  explicit BufferedStream(kj::Own<kj::AsyncIoStream> inner);

  kj::Promise<size_t> tryRead(void* buffer, size_t minBytes, size_t maxBytes) override;
  kj::Promise<void> write(const void* buffer, size_t size) override;
  kj::Promise<void> write(kj::ArrayPtr<const kj::ArrayPtr<const kj::byte>> pieces) override;
  kj::Promise<void> whenWriteDisconnected() override;
  void shutdownWrite() override;
  void abortRead() override;
  void getsockopt(int level, int option, void* value, kj::uint* length) override;
  void setsockopt(int level, int option, const void* value, kj::uint length) override;
  void getsockname(struct sockaddr* addr, kj::uint* length) override;
  void getpeername(struct sockaddr* addr, kj::uint* length) override;
  kj::Maybe<int> getFd() const override;

 private:
  kj::Promise<size_t> readMore(kj::byte* buffer, size_t minBytes, size_t maxBytes, size_t done);

  kj::Own<kj::AsyncIoStream> inner_;
  std::vector<kj::byte> buffer_;
  size_t start_ = 0;
  size_t end_ = 0;
};

}  // namespace qvn::kj_asio
