// Sends one fixed script of binary-message requests to 127.0.0.1:<port> and
// closes the connection; the Python tests compare the bytes with frames they
// build themselves.

#include <cstdlib>
#include <iostream>
#include <string>
#include <vector>

#include <boost/asio/ip/tcp.hpp>

#include "binmsg/io_session_raw.hpp"
#include "binmsg/message_format.hpp"

namespace {

using namespace qvn::binmsg;

// Couples the session with the counter that numbers its requests. A request is composed in the
// session's own buffer through message(), then send() frames it, so each build call must be
// followed by its send before the next one starts.
class Writer {
 public:
  explicit Writer(std::uint16_t port)
      : session_(boost::asio::ip::tcp::endpoint(boost::asio::ip::address_v4::loopback(), port)) {}

  std::vector<std::uint8_t>& message() { return session_.messageBuffer(); }
  // Frames what was composed, with a new reference or with reference 0.
  void send(MessageType type, bool referenced = true) {
    // An unreferenced message takes nothing from the counter, so the next referenced one continues
    // the sequence without a gap.
    session_.transfer(typeCode(type), referenced ? references_.take() : 0);
  }
  // Lets the script move the counter on without sending anything.
  ReferenceCounter& references() { return references_; }
  void flush() { session_.flush(); }

 private:
  IoSessionRaw session_;
  ReferenceCounter references_;
};

// The order of the calls is the expected result: adding, dropping or moving a referenced request
// also shifts the reference of those after it, and the frames the tests build must change with it.
void writeScript(Writer& w) {
  buildPathListRequest(w.message(), "/dev1/demods/0,/dev1/sigouts", 3);
  w.send(MessageType::listNodes);
  // 0x1000000 is 2^24, which sets only the highest of four bytes, so a wrong byte order or a
  // narrower field would show.
  buildPathListRequest(w.message(), "/dev1", 0x1000000);
  w.send(MessageType::listNodesJson);
  buildPathRequest(w.message(), "/dev1/demods/0/rate");
  w.send(MessageType::getValue);
  buildPathRequest(w.message(), "/dev1/demods/0/rate");
  w.send(MessageType::getAsPollData);
  buildSetIntegerRequest(w.message(), "/dev1/sigouts/0/on", -2);
  w.send(MessageType::setInteger);
  buildSetDoubleRequest(w.message(), "/dev1/oscs/0/freq", 1.5e6);
  w.send(MessageType::setDouble);
  // The length is given because the text holds a zero byte: the four bytes are h, i, 0 and x, and
  // without the 4 the string would end after "hi".
  const std::string bytes("hi\0x", 4);
  buildSetBytesRequest(w.message(), "/dev1/a", bytes.data(), bytes.size());
  w.send(MessageType::setBytes);
  buildPathRequest(w.message(), "/dev1/demods/0/sample");
  w.send(MessageType::subscribe);
  buildPathRequest(w.message(), "/dev1/demods/0/sample");
  w.send(MessageType::unsubscribe);
  // Nothing is composed for this type, here and for the other sends without a build call before
  // them.
  w.send(MessageType::rescanDevices);
  buildSetIntegerRequest(w.message(), "/dev1/sigouts/0/on", 1);
  w.send(MessageType::syncSetInteger);
  buildSetDoubleRequest(w.message(), "/dev1/oscs/0/freq", -0.125);
  w.send(MessageType::syncSetDouble);
  // A value of length zero, the edge case of the byte requests.
  buildSetBytesRequest(w.message(), "/dev1/s", "", 0);
  w.send(MessageType::syncSetBytes);
  buildConnectDeviceRequest(w.message(), "dev1234", "1GbE", "");
  w.send(MessageType::connectDevice);
  buildDisconnectDeviceRequest(w.message(), "dev1234");
  w.send(MessageType::disconnectDevice);
  w.send(MessageType::sync);
  w.flush();

  buildTaggedRequest(w.message(), "/dev1/demods/0/sample", 7);
  w.send(MessageType::taggedSubscribe, false);
  buildTaggedRequest(w.message(), "/dev1/demods/0/sample", 8);
  w.send(MessageType::taggedUnsubscribe, false);
  // The largest tag that fits in 32 bits.
  buildTaggedRequest(w.message(), "/dev1/demods/0/rate", 0xFFFFFFFF);
  w.send(MessageType::taggedGetAsPollData, false);
  // The block's last field is its size in bytes, not in elements: three doubles of 8 bytes make
  // 24.
  const double elements[] = {1.0, -2.0, 0.5};
  buildVectorBlockRequest(w.message(), "/dev1/awgs/0/waveform",
                          {3, 0, 3, 5, elements, sizeof(elements)});
  w.send(MessageType::vectorBlock);
  buildPathListRequest(w.message(), "/dev1/*", 0);
  w.send(MessageType::getNodes);
  buildCancelRequest(w.message(), 17);
  w.send(MessageType::cancel);
  buildSetComplexRequest(w.message(), "/dev1/c", 0.25, -1.0);
  w.send(MessageType::setComplex);
  buildSetComplexRequest(w.message(), "/dev1/c", 0.25, -1.0);
  w.send(MessageType::syncSetComplex);
  buildTransactionRequest(w.message(), false);
  w.send(MessageType::transaction, false);
  buildTransactionRequest(w.message(), true);
  w.send(MessageType::transaction);
  w.send(MessageType::beginTransaction, false);
  buildEndTransactionRequest(w.message());
  w.send(MessageType::endTransaction);

  // Uses up references without sending until the counter shows 65535, the largest 16-bit value, so
  // that the last two requests show how numbering goes on at that limit.
  while (w.references().peek() != 65535) {
    w.references().take();
  }
  w.send(MessageType::rescanDevices);
  w.send(MessageType::sync);
  w.flush();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: " << argv[0] << " <port>\n";
    return 2;
  }
  // std::stoi throws on an argument that does not start with a number, so that ends here with exit
  // code 1, as a failed connection does; a wrong argument count gives 2.
  try {
    Writer writer(static_cast<std::uint16_t>(std::stoi(argv[1])));
    writeScript(writer);
    writer.flush();
  } catch (const std::exception& e) {
    std::cerr << e.what() << "\n";
    return 1;
  }
  return 0;
}
