#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include <capnp/any.h>
#include <capnp/capability.h>
#include <capnp/message.h>

#include "qvn/session/session_protocol.capnp.h"

namespace qvn::capnp_session::test {

// The members a test value may hold; 8 stands for an alternative the schema
// does not know.
enum class Member { int64, double_, complex, string, vectorData, cntSample, triggerSample, none,
                    unknown };

// Sets the member with a fixed sample payload: -3, 2.5, (1, -2), "ab", a
// uint16 vector of two elements with value type 67, and the two samples.
void setMember(qvn_capnp::Value::Builder value, Member member);

// An owned AnnotatedValue with metadata.
class AnnotatedMessage {
 public:
  AnnotatedMessage(const std::string& path, std::uint64_t timestamp);
  qvn_capnp::AnnotatedValue::Builder root() { return root_; }
  qvn_capnp::Value::Builder value() { return root_.initValue(); }
  qvn_capnp::AnnotatedValue::Reader reader() { return root_.asReader(); }

 private:
  capnp::MallocMessageBuilder message_;
  qvn_capnp::AnnotatedValue::Builder root_;
};

// Counts the replies that are released.
inline int& releasedReplies() {
  static int count = 0;
  return count;
}

// A reply as the RPC system hands it out: it owns its message and counts its
// release.
template <class Results>
class ReplyMaker {
 public:
  typename Results::Builder root() { return message_->template getRoot<Results>(); }
  capnp::Response<Results> response() {
    auto reader = message_->template getRoot<Results>().asReader();
    return capnp::Response<Results>(reader, kj::heap<Hook>(kj::mv(message_)));
  }

 private:
  struct Hook final : capnp::ResponseHook {
    explicit Hook(kj::Own<capnp::MallocMessageBuilder> message) : message(kj::mv(message)) {}
    ~Hook() noexcept override { ++releasedReplies(); }
    kj::Own<capnp::MallocMessageBuilder> message;
  };
  kj::Own<capnp::MallocMessageBuilder> message_ = kj::heap<capnp::MallocMessageBuilder>();
};

// Overwrites the 16-bit union discriminant at the byte offset of the struct's
// data section.
template <class Builder>
void setDiscriminant(Builder builder, std::size_t offset, std::uint16_t which) {
  auto data = capnp::AnyStruct::Builder(kj::mv(builder)).getDataSection();
  data[offset] = static_cast<kj::byte>(which & 0xff);
  data[offset + 1] = static_cast<kj::byte>(which >> 8);
}

}  // namespace qvn::capnp_session::test
