/*
 * Checks how replies built in memory turn into plain values, set outcomes, path lists or
 * exceptions. A ReplyMaker holds the message under construction, setMember fills a value with a
 * fixed sample for the chosen Member, and setDiscriminant writes a union tag directly. The
 * finished response goes to one reader, and the test compares what that reader returns or throws.
 * Messages are compared as whole strings in most places, so the wording of the errors is part of
 * what is fixed here.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "capnp_session/protocol_values.hpp"
#include "capnp_session/value_readers.hpp"
#include "foundation/exception.hpp"
#include "support/exact_type.hpp"
#include "support/log_capture.hpp"

namespace qvn::capnp_session {
namespace {

using test::Member;
using Results = qvn_capnp::Session::GetValuesResults;

// Goes into the reply's metadata and is expected back in the incompatibility message. The readers
// get no path argument, so the reply is their only source for it.
const std::string kRatePath = "/dev1234/demods/0/rate";
// Indexed by the numeric value of Member, so the order must follow that enumeration; index 7, the
// last, belongs to Member::none. Member::unknown lies beyond the table and must not be looked up
// here.
const std::vector<std::string> kReceivedNames = {
    "int64_t",
    "double",
    "class qvn_capnp::Complex::Reader",
    "class capnp::Text::Reader",
    "class qvn_capnp::VectorData::Reader",
    "class qvn_capnp::CntSample::Reader",
    "class qvn_capnp::TriggerSample::Reader",
    "class qvn_capnp::Void::Reader",
};

// For "int64_t" requested and Member::none received, the text ends in "as a int64_t because it is
// of type class qvn_capnp::Void::Reader and the two types are incompatible". The status code 32783
// is 0x800F in hexadecimal.
std::string incompatible(const std::string& requested, Member received) {
  return "QVAPIInternalException with status code: 32783 - Command failed on the server. Extended "
         "information: Cannot get the value at path '" +
         kRatePath + "' as a " + requested + " because it is of type " +
         kReceivedNames[static_cast<std::size_t>(received)] + " and the two types are incompatible";
}

// Gives the exception's text, or an empty string when the read succeeds, so a missing exception
// shows up as a mismatch with the expected message. Anything not derived from std::exception
// passes through to the test framework.
template <class F>
std::string failureOf(F&& read) {
  try {
    read();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "";
}

// A getValues reply with one ok entry of the member.
capnp::Response<Results> replyWith(Member member) {
  // The maker is gone once this function returns, so callers rely on the response staying readable
  // without it.
  test::ReplyMaker<Results> reply;
  auto value = reply.root().initResult(1)[0].initOk();
  value.initMetadata().setPath(kRatePath);
  // Uses get, not a second init: init would start a fresh metadata struct and lose the path set
  // just above.
  value.getMetadata().setTimestamp(77);
  test::setMember(value.initValue(), member);
  return reply.response();
}

// Crosses four requested types with the eight members up to Member::none. A pair found in the
// values table must convert; a pair that is absent must fail with the incompatibility text. The
// unknown member is tried separately, since its error names neither type.
TEST(ValueReadersTest, EveryMemberAgainstEveryRequestedType) {
  struct Requested {
    std::string name;
    std::function<std::string(capnp::Response<Results>)> read;
    std::vector<Member> accepted;
  };
  const std::vector<Requested> requests = {
      {"int64_t",
       [](capnp::Response<Results> r) {
         const auto data = toIntegerData(kj::mv(r));
         return std::to_string(data.timestamp) + ":" + std::to_string(data.value);
       },
       {Member::int64}},
      {"struct QVDoubleDataTS",
       [](capnp::Response<Results> r) {
         const auto data = toDoubleData(kj::mv(r));
         return std::to_string(data.timestamp) + ":" + std::to_string(data.value);
       },
       {Member::int64, Member::double_}},
      {"class std::complex<double>",
       [](capnp::Response<Results> r) {
         const auto data = toComplexData(kj::mv(r));
         return std::to_string(data.real()) + "," + std::to_string(data.imag());
       },
       {Member::complex}},
      {"class std::vector<unsigned char,class std::allocator<unsigned char> >",
       [](capnp::Response<Results> r) {
         const auto data = toBinaryData(kj::mv(r));
         return std::string(data.begin(), data.end());
       },
       {Member::string}},
  };
  // Keys must match the request names exactly, or the pair is treated as an expected failure.
  // Integers widen to double, so -3 reads as -3.000000 with the six decimals of std::to_string,
  // but a double is not accepted as an integer.
  const std::map<std::pair<std::string, Member>, std::string> values = {
      {{"int64_t", Member::int64}, "77:-3"},
      {{"struct QVDoubleDataTS", Member::int64}, "77:-3.000000"},
      {{"struct QVDoubleDataTS", Member::double_}, "77:2.500000"},
      {{"class std::complex<double>", Member::complex}, "1.000000,-2.000000"},
      {{"class std::vector<unsigned char,class std::allocator<unsigned char> >", Member::string},
       "ab"},
  };
  int errors = 0;
  for (const Requested& request : requests) {
    for (int m = 0; m <= static_cast<int>(Member::none); ++m) {
      const auto member = static_cast<Member>(m);
      // Taken before the read, so the check at the end of the round shows that exactly one reply
      // was released, whether the reader returned or threw.
      const int released = test::releasedReplies();
      const auto expected = values.find({request.name, member});
      if (expected != values.end()) {
        EXPECT_EQ(request.read(replyWith(member)), expected->second) << request.name << " " << m;
      } else {
        ++errors;
        EXPECT_EQ(failureOf([&] { request.read(replyWith(member)); }),
                  incompatible(request.name, member))
            << request.name << " " << m;
      }
      EXPECT_EQ(test::releasedReplies(), released + 1) << request.name << " " << m;
    }
    // An unknown tag is reported before any comparison of types, so the text is the same for all
    // four requests.
    EXPECT_EQ(failureOf([&] { request.read(replyWith(Member::unknown)); }),
              "Value::Reader contains an unknown union alternative");
  }
  // Four requests times eight members make 32 pairs, and five of them convert, which leaves 27.
  // The count guards against a loop that silently skips pairs.
  EXPECT_EQ(errors, 27);
}

// Integer, double and complex values come back in the outcome's variant. The other known members
// give an outcome without a value rather than an error, and only the unknown tag throws.
TEST(ValueReadersTest, SetOutcomesAreNumbersOnly) {
  for (int m = 0; m <= static_cast<int>(Member::unknown); ++m) {
    const auto member = static_cast<Member>(m);
    test::ReplyMaker<qvn_capnp::Session::SetValueResults> reply;
    test::setMember(reply.root().initResult().initOk().initValue(), member);
    if (member == Member::unknown) {
      EXPECT_THROW(toSetOutcome(reply.response()), Exception);
      continue;
    }
    const SetOutcome outcome = toSetOutcome(reply.response());
    switch (member) {
      case Member::int64:
        EXPECT_EQ(std::get<std::int64_t>(outcome.value()), -3);
        break;
      case Member::double_:
        EXPECT_EQ(std::get<double>(outcome.value()), 2.5);
        break;
      case Member::complex:
        EXPECT_EQ(std::get<std::complex<double>>(outcome.value()), std::complex<double>(1, -2));
        break;
      default:
        EXPECT_FALSE(outcome.has_value()) << m;
    }
  }
}

TEST(ValueReadersTest, EmptyRepliesErrorsAndUnknownResults) {
  const std::string nonConformant =
      "QVAPIInternalException with status code: 32783 - Command failed on the server. Extended "
      "information: Received non-conformant response from server.";
  // Opened before the two failing reads so that it sees what they log; the check after the block
  // looks for the line once for both.
  qvn::test::LogCapture log;
  {
    // Two kinds of emptiness must give the same error: a result field that was never set, and a
    // list that is present but has no entries.
    test::ReplyMaker<Results> absent;
    absent.root();
    EXPECT_EQ(failureOf([&] { toDoubleData(absent.response()); }), nonConformant);
    test::ReplyMaker<Results> empty;
    empty.root().initResult(0);
    EXPECT_EQ(failureOf([&] { toDoubleData(empty.response()); }), nonConformant);
  }
  EXPECT_TRUE(log.contains("Server returned an empty response, which is not allowed"));

  // The first entry decides; the err behind it is never read.
  test::ReplyMaker<Results> two;
  auto entries = two.root().initResult(2);
  auto ok = entries[0].initOk();
  ok.initMetadata().setTimestamp(5);
  ok.initValue().setDouble(1.5);
  entries[1].initErr().setCode(0x8013);
  EXPECT_EQ(toDoubleData(two.response()).value, 1.5);

  // A server error keeps its numeric code, and its message becomes part of the exception text.
  test::ReplyMaker<Results> err;
  auto error = err.root().initResult(1)[0].initErr();
  error.setCode(0x8013);
  error.setMessage("read-only node");
  try {
    toIntegerData(err.response());
    ADD_FAILURE() << "no exception";
  } catch (const ApiServerException& e) {
    EXPECT_EQ(e.errorCode(), 0x8013);
    EXPECT_NE(std::string(e.what()).find("read-only node"), std::string::npos) << e.what();
  }

  test::ReplyMaker<Results> unknown;
  auto entry = unknown.root().initResult(1)[0];
  entry.initOk();
  // Overwrites the tag left by initOk with 2. The union's err has tag 1, as the bare error in the
  // next test uses it, and 2 matches no alternative the reader knows.
  test::setDiscriminant(entry, 0, 2);
  EXPECT_EQ(failureOf([&] { toDoubleData(unknown.response()); }),
            "Result::Reader contains an unknown union alternative");
}

TEST(ValueReadersTest, VoidResultsPathsAndProperties) {
  using Subscribe = qvn_capnp::Session::SubscribeResults;
  // A result that was never set is an internal error, unlike an err entry below, which is reported
  // as the server's.
  test::ReplyMaker<Subscribe> absent;
  absent.root();
  EXPECT_THROW(checkVoidResult(absent.response()), ApiInternalException);
  test::ReplyMaker<Subscribe> ok;
  ok.root().initResult().initOk();
  EXPECT_NO_THROW(checkVoidResult(ok.response()));
  // The tag says err, but no error struct was ever set. That passes as success; the case after it,
  // with a code filled in, throws.
  test::ReplyMaker<Subscribe> bareErr;
  test::setDiscriminant(bareErr.root().initResult(), 0, 1);
  EXPECT_NO_THROW(checkVoidResult(bareErr.response()));
  test::ReplyMaker<Subscribe> err;
  err.root().initResult().initErr().setCode(0x8014);
  EXPECT_THROW(checkVoidResult(err.response()), ApiServerException);

  test::ReplyMaker<qvn_capnp::Session::ListNodesResults> paths;
  auto list = paths.root().initPaths(2);
  list.set(0, "/dev1234/demods/0/rate");
  list.set(1, "/dev1234/demods/0/order");
  EXPECT_EQ(toNodePaths(paths.response()),
            (std::vector<std::string>{"/dev1234/demods/0/rate", "/dev1234/demods/0/order"}));
  // A list that is present with zero entries is a valid answer and gives an empty vector. Only a
  // reply in which the list was never set is refused.
  test::ReplyMaker<qvn_capnp::Session::ListNodesResults> noPaths;
  noPaths.root().initPaths(0);
  EXPECT_TRUE(toNodePaths(noPaths.response()).empty());
  test::ReplyMaker<qvn_capnp::Session::ListNodesResults> absentPaths;
  absentPaths.root();
  EXPECT_THROW(toNodePaths(absentPaths.response()), ApiInternalException);

  // The same rule holds for the JSON text: it is handed on unparsed when present, and a missing
  // field throws.
  test::ReplyMaker<qvn_capnp::Session::ListNodesJsonResults> props;
  props.root().setNodeProps("{}");
  EXPECT_EQ(toNodeProps(props.response()), "{}");
  test::ReplyMaker<qvn_capnp::Session::ListNodesJsonResults> absentProps;
  absentProps.root();
  EXPECT_THROW(toNodeProps(absentProps.response()), ApiInternalException);
}

}  // namespace
}  // namespace qvn::capnp_session
