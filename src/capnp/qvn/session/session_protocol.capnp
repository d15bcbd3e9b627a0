@0xb6c21289d5437347;

using Cxx = import "/capnp/c++.capnp";
$Cxx.namespace("qvn_capnp");

using import "/qvn/common/result.capnp".Result;

const defaultClientId @0xa756966cd8d91a42 :Data = "";

struct Subscription @0xedac21a53de1b1d4 {
  # One concrete node path.
  path @0 :Text;
  streamingHandle @1 :StreamingHandle;
  subscriberId @2 :Data;
}

# Not the built-in Void: a struct of this file, so that it can be a result.
struct Void @0xf8a8024230d6af2d {}

struct Error @0xc4e34e4c517d11d9 {
  # A result code of the API's code table.
  code @0 :UInt32;
  message @1 :Text;
}

struct VectorData @0x994c65b80df38978 {
  # Node value type under which the vector is delivered.
  valueType @0 :UInt16;
  # Element type code; element count = byte length / element size.
  vectorElementType @1 :UInt8;
  # Passed through to the receiver unchanged.
  extraHeaderInfo @2 :UInt32;
  # The elements as raw little-endian bytes.
  data @3 :Data;
}

struct Complex @0xaaf1afaf97b4b157 {
  real @0 :Float64;
  imag @1 :Float64;
}

struct CntSample @0xe9370bd8287d6065 {
  timestamp @0 :UInt64;
  counter @1 :Int32;
  trigger @2 :UInt32;
}

struct TriggerSample @0xdeb72097c27d0d95 {
  timestamp @0 :UInt64;
  sampleTick @1 :UInt64;
  trigger @2 :UInt32;
  missedTriggers @3 :UInt32;
  awgTrigger @4 :UInt32;
  dio @5 :UInt32;
  sequenceIndex @6 :UInt32;
}

struct Value @0xb1838b4771be75ac {
  union {
    int64 @0 :Int64;
    double @1 :Float64;
    complex @2 :Complex;
    # Strings and byte arrays, without a terminating NUL.
    string @3 :Text;
    vectorData @4 :VectorData;
    cntSample @5 :CntSample;
    triggerSample @6 :TriggerSample;
    none @7 :Void;
  }
}

struct AnnotatedValue @0xf408ee376e837cdc {
  struct Metadata @0xad53d8ca57af3018 {
    # The server's time stamp of the value.
    timestamp @0 :UInt64;
    path @1 :Text;
  }

  metadata @0 :Metadata;
  value @1 :Value;
}

enum ReturnFromSetWhen @0xdd2da53aac55edf9 {
  asap @0;
  deviceAck @1;
  unusedAsync @2;
  unusedTransactional @3;
}

# Served by every data-server kernel.
interface Session @0xb9d445582da4a55c {
  const capabilityVersion @0xb750ae1c962f02d0 :Text = "1.4.0";

  getCapabilityVersion @7 () -> (version :Text);
  listNodes @0 (pathExpression :Text, flags :UInt32, client :Data) -> (paths :List(Text));
  getValues @1 (paths :List(Text), client :Data = "")
      -> (result :List(Result(AnnotatedValue, Error)));
  setValue @8 (path :Text, value :Value, completeWhen :ReturnFromSetWhen = deviceAck,
               client :Data = "") -> (result :Result(AnnotatedValue, Error));
  subscribe @3 (subscription :Subscription) -> (result :Result(Void, Error));
  unsubscribe @6 (subscriberId :Data, paths :List(Text)) -> Void;
  disconnectDevice @4 () -> Void;
  listNodesJson @5 (pathExpression :Text, flags :UInt32, client :Data) -> (nodeProps :Text);
  # For servers whose session schema is older than 1.2.0.
  deprecatedSetValue @2 (path :Text, value :Value,
                         completeWhen :ReturnFromSetWhen = deviceAck)
      -> (result :Result(Void, Error));
}

# Served by the client; the kernel streams subscribed values into it.
interface StreamingHandle @0xf51e28a7f5b41574 {
  sendValues @0 (values :List(AnnotatedValue)) -> stream;
}
