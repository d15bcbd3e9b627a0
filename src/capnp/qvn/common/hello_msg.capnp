@0xef99a05432b7c2c9;

using Cxx = import "/capnp/c++.capnp";
$Cxx.namespace("qvn_capnp");

# Sent by the server, as JSON text padded with NUL bytes to fixedLength bytes,
# on every new stream before any RPC traffic.
struct HelloMsg @0xd62994dbff882318 {
  const fixedLength @0x9e6be575b808b8a5 :UInt16 = 256;

  enum Kind @0x8dc0ce66c2de04e2 {
    unknown @0;
    orchestrator @1;
    mxr @2;
    client @3;
  }

  enum Protocol @0xe737d5f7b51820cf {
    unknown @0;
    capnp @1;
    http @2;
  }

  kind @0 :Kind;
  protocol @1 :Protocol = capnp;
  # Version of the session schema the server implements, major.minor.build.
  schema @2 :Text;
  # Release version of the server, major.minor.build.
  orvionVer @3 :Text;
}
