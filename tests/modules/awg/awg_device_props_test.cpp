/*
 * Checks how a device model and a sequencer type turn into the properties the AWG module works
 * with: kind, node paths, size limit, base address and sample format. The tests go from the lookup
 * of the kind and the refusal message through the builders and path templates to the complete
 * properties and the compiler configuration made from them. The fixture at the end repeats the
 * lookup against a simulated server and counts requests, because the device type is resolved
 * lazily and a builder that does not need it must cause no traffic.
 */
#include <gtest/gtest.h>

#include <string>

#include "foundation/exception.hpp"
#include "korl/common/awg_compiler_config.hpp"
#include "modules/awg/awg_device_props.hpp"
#include "session/session_fixture.hpp"

namespace qvn::awg {
namespace {

namespace kind = korl::awg_device_type;

// Kind 0 means that the combination is not supported. The other kinds are single bits, from 1 for
// PLXLI up to 32 for a WMBQC with the sg sequencer.
TEST(AwgDeviceTypeForTest, EveryModelWithEverySequencer) {
  // Per model code: the kind for sequencer 0 (auto), 1 (qa), 2 (sg), 7.
  struct Case {
    std::int32_t model;
    std::uint32_t kinds[4];
  };
  // Only model 20 depends on the sequencer: qa gives 8, sg gives 32, and auto or an unknown value
  // gives 0. The other models give the same kind across the row, even for sequencer 7.
  const Case cases[] = {
      {0, {0, 0, 0, 0}},      {4, {1, 1, 1, 1}},      {5, {1, 1, 1, 1}},
      {6, {1, 1, 1, 1}},      {7, {4, 4, 4, 4}},      {8, {1, 1, 1, 1}},
      {12, {0, 0, 0, 0}},     {13, {2, 2, 2, 2}},     {14, {2, 2, 2, 2}},
      {15, {0, 0, 0, 0}},     {16, {8, 8, 8, 8}},     {17, {8, 8, 8, 8}},
      {18, {16, 16, 16, 16}}, {19, {16, 16, 16, 16}}, {20, {0, 8, 32, 0}},
      {31, {0, 0, 0, 0}},
  };
  // Same order as the columns of kinds, since one index s runs through both.
  const SequencerType sequencers[] = {SequencerType(0), SequencerType(1), SequencerType(2),
                                      SequencerType(7)};
  for (const Case& c : cases) {
    for (int s = 0; s < 4; ++s) {
      EXPECT_EQ(awgDeviceTypeFor(c.model, sequencers[s]), c.kinds[s])
          << "model " << c.model << " sequencer " << sequencers[s];
    }
  }
}

// The message is plain formatting and does not test for support: model 5 has a kind, yet it gets a
// text as well. Model 0 has an empty name, while a code outside the table, such as 99, reads
// "unknown".
TEST(UnsupportedDeviceMessageTest, NamesTheModelAndTheSequencer) {
  EXPECT_EQ(unsupportedDeviceMessage(0, sequencer_type::automatic),
            "Unsupported device or sequencer type (, sequencer: auto).");
  EXPECT_EQ(unsupportedDeviceMessage(20, sequencer_type::automatic),
            "Unsupported device or sequencer type (WMBQC, sequencer: auto).");
  EXPECT_EQ(unsupportedDeviceMessage(12, sequencer_type::qa),
            "Unsupported device or sequencer type (NORAX, sequencer: QA).");
  EXPECT_EQ(unsupportedDeviceMessage(15, sequencer_type::sg),
            "Unsupported device or sequencer type (WMB, sequencer: SG).");
  EXPECT_EQ(unsupportedDeviceMessage(5, SequencerType(7)),
            "Unsupported device or sequencer type (PLXLI, sequencer: unknown).");
  EXPECT_EQ(unsupportedDeviceMessage(99, SequencerType(-1)),
            "Unsupported device or sequencer type (unknown, sequencer: unknown).");
}

// One builder with the values expected from it. The templates are held by pointer, so a row names
// a whole set instead of three paths.
struct BuilderRow {
  AwgDeviceProps (*build)(LazyDeviceType&);
  std::uint32_t kind;
  const AwgPathTemplates* paths;
  std::uint32_t maxElfSize;
  std::uint32_t baseAddress;
  korl::SampleFormat sampleFormat;
  bool unmanagedCache;
  const char* revisionPath;
};

// The builders whose result does not depend on the device. propsForVandor is left out, as its size
// limit varies with the installed options.
const BuilderRow kBuilderRows[] = {
    {propsForPellaro, 1, &kAwgsTemplates, 0x10000000, 0xD0000000, 0, false,
     "/$device$/system/fpgarevision"},
    {propsForTessmar, 4, &kAwgsTemplates, 0x10000000, 0xD0000000, 0, false,
     "/$device$/system/fpgarevision"},
    {propsForOstrandQa, 8, &kQaChannelsTemplates, 0x80000000, 0, 2, false,
     "/$device$/system/fpgarevision"},
    {propsForOstrandSg, 16, &kSgChannelsTemplates, 0x80000000, 0, 1, true,
     "/$device$/system/fpgarevision"},
    {propsForOstrandQcSg, 32, &kSgChannelsTemplates, 0x80000000, 0, 1, true,
     "/$device$/system/fpgarevision"},
};

// Uses EXPECT throughout, so one run reports every field that differs; the caller's trace or line
// tells which row it was.
void expectRow(const AwgDeviceProps& props, const BuilderRow& row) {
  EXPECT_EQ(props.deviceType, row.kind);
  EXPECT_EQ(props.elfDataPath, row.paths->elfData);
  EXPECT_EQ(props.elfProgressPath, row.paths->elfProgress);
  EXPECT_EQ(props.enablePath, row.paths->enable);
  EXPECT_EQ(props.maxElfSize, row.maxElfSize);
  EXPECT_EQ(props.baseAddress, row.baseAddress);
  EXPECT_EQ(props.sampleFormat, row.sampleFormat);
  EXPECT_EQ(props.unmanagedCache, row.unmanagedCache);
  EXPECT_EQ(props.revisionPath, row.revisionPath);
}

TEST(AwgBuildersTest, NineFieldsOfEachBuilder) {
  for (const BuilderRow& row : kBuilderRows) {
    SCOPED_TRACE(row.kind);
    // An empty device type is enough here, because these builders do not look at it.
    LazyDeviceType device{DeviceType()};
    expectRow(row.build(device), row);
  }
  const BuilderRow vandor{propsForVandor, 2, &kAwgsTemplates, 0x10000000, 0x80000000, 1, true,
                          "/$device$/system/slaverevision"};
  LazyDeviceType plain(makeDeviceType("NORAX8", ""));
  expectRow(propsForVandor(plain), vandor);
  // The GRP option changes a single field: the size limit grows from 0x10000000 to 0x80000000, and
  // the other eight stay as they are.
  BuilderRow extended = vandor;
  extended.maxElfSize = 0x80000000;
  LazyDeviceType withGroup(makeDeviceType("NORAX8", "GRP"));
  expectRow(propsForVandor(withGroup), extended);
}

TEST(AwgBuildersTest, TemplateSetsNameTheirNodes) {
  // STREQ compares characters; EXPECT_EQ on two C strings would compare their addresses.
  EXPECT_STREQ(kAwgsTemplates.elfData, "/$device$/awgs/$index$/elf/data");
  EXPECT_STREQ(kAwgsTemplates.elfProgress, "/$device$/awgs/$index$/elf/progress");
  EXPECT_STREQ(kAwgsTemplates.enable, "/$device$/awgs/$index$/enable");
  EXPECT_STREQ(kQaChannelsTemplates.elfData, "/$device$/qachannels/$index$/generator/elf/data");
  EXPECT_STREQ(kQaChannelsTemplates.elfProgress,
               "/$device$/qachannels/$index$/generator/elf/progress");
  EXPECT_STREQ(kQaChannelsTemplates.enable, "/$device$/qachannels/$index$/generator/enable");
  EXPECT_STREQ(kSgChannelsTemplates.elfData, "/$device$/sgchannels/$index$/awg/elf/data");
  EXPECT_STREQ(kSgChannelsTemplates.elfProgress,
               "/$device$/sgchannels/$index$/awg/elf/progress");
  EXPECT_STREQ(kSgChannelsTemplates.enable, "/$device$/sgchannels/$index$/awg/enable");
}

TEST(ResolveAwgPathTest, DeviceAndCoreFillTheTemplates) {
  struct Case {
    const AwgPathTemplates* set;
    const char* data;
    const char* progress;
    const char* enable;
  };
  const Case cases[] = {
      {&kAwgsTemplates, "/dev8000/awgs/3/elf/data", "/dev8000/awgs/3/elf/progress",
       "/dev8000/awgs/3/enable"},
      {&kQaChannelsTemplates, "/dev8000/qachannels/3/generator/elf/data",
       "/dev8000/qachannels/3/generator/elf/progress", "/dev8000/qachannels/3/generator/enable"},
      {&kSgChannelsTemplates, "/dev8000/sgchannels/3/awg/elf/data",
       "/dev8000/sgchannels/3/awg/elf/progress", "/dev8000/sgchannels/3/awg/enable"},
  };
  for (const Case& c : cases) {
    // $device$ and $index$ are replaced separately, so "/$device$/awgs/$index$/enable" with
    // dev8000 and 3 becomes "/dev8000/awgs/3/enable".
    EXPECT_EQ(resolveAwgPath(c.set->elfData, "dev8000", 3).str(), c.data);
    EXPECT_EQ(resolveAwgPath(c.set->elfProgress, "dev8000", 3).str(), c.progress);
    EXPECT_EQ(resolveAwgPath(c.set->enable, "dev8000", 3).str(), c.enable);
  }
  // The device name is put in lower case while the path is built.
  EXPECT_EQ(resolveAwgPath(kAwgsTemplates.elfData, "DEV8000", 0).str(), "/dev8000/awgs/0/elf/data");
  // Revision nodes belong to the whole device, so their templates have no $index$ and no core is
  // passed.
  EXPECT_EQ(resolveRevisionPath(kFpgaRevisionTemplate, "Dev8000").str(),
            "/dev8000/system/fpgarevision");
  EXPECT_EQ(resolveRevisionPath(kSlaveRevisionTemplate, "dev8000").str(),
            "/dev8000/system/slaverevision");
  // A device name that is no path level is refused, not sent.
  EXPECT_THROW(resolveAwgPath(kAwgsTemplates.elfData, "dev 8000", 0), QVIllegalPathException);
}

TEST(MakeAwgDevicePropsTest, BuildsTheKindOrRefusesWithTheMessage) {
  EXPECT_EQ(makeAwgDeviceProps(makeDeviceType("PLXQA", ""), sequencer_type::automatic).deviceType,
            kind::plxqa);
  // For a WMBQC the sequencer decides the channel branch; qa selects the QA templates.
  EXPECT_EQ(makeAwgDeviceProps(makeDeviceType("WMBQC", ""), sequencer_type::qa).elfDataPath,
            kQaChannelsTemplates.elfData);
  // The option has to get from the device type through to the builder. The sg sequencer is ignored
  // for this model.
  EXPECT_EQ(makeAwgDeviceProps(makeDeviceType("NORAX4", "GRP"), sequencer_type::sg).maxElfSize,
            0x80000000u);
  struct Refused {
    const char* model;
    SequencerType sequencer;
    const char* message;
  };
  // Three ways to be refused: no model at all, a model that needs an explicit sequencer, and a
  // model without a kind for the one requested.
  const Refused refused[] = {
      {"", sequencer_type::automatic, "Unsupported device or sequencer type (, sequencer: auto)."},
      {"WMBQC", sequencer_type::automatic,
       "Unsupported device or sequencer type (WMBQC, sequencer: auto)."},
      {"WMB", sequencer_type::sg, "Unsupported device or sequencer type (WMB, sequencer: SG)."},
  };
  for (const Refused& r : refused) {
    try {
      makeAwgDeviceProps(makeDeviceType(r.model, ""), r.sequencer);
      // Reached only when nothing was thrown. Without it, a combination accepted by mistake would
      // pass unnoticed.
      ADD_FAILURE() << r.model;
    } catch (const Exception& e) {
      EXPECT_STREQ(e.what(), r.message);
      // The refusals share one error code; the text alone tells them apart.
      EXPECT_EQ(e.errorCode(), 0x801F);
    }
  }
}

// The shared fill of the compiler configuration, per kind.
TEST(MakeCompilerConfigTest, EveryKindGetsItsTableValues) {
  struct Case {
    const char* model;
    SequencerType sequencer;
    std::uint32_t kind;
    korl::SampleFormat format;
    std::uint32_t base;
    bool unmanaged;
  };
  // WMBQC is listed with sg because the automatic sequencer would make makeAwgDeviceProps throw
  // before any configuration exists.
  const Case cases[] = {
      {"PLXLI", sequencer_type::automatic, 1, 0, 0xD0000000, false},
      {"PLXQA", sequencer_type::automatic, 4, 0, 0xD0000000, false},
      {"NORAX8", sequencer_type::automatic, 2, 1, 0x80000000, true},
      {"WMBQA4", sequencer_type::automatic, 8, 2, 0, false},
      {"WMBSG8", sequencer_type::automatic, 16, 1, 0, true},
      {"WMBQC", sequencer_type::sg, 32, 1, 0, true},
  };
  for (const Case& c : cases) {
    const korl::AWGCompilerConfig config =
        korl::makeCompilerConfig(makeAwgDeviceProps(makeDeviceType(c.model, ""), c.sequencer));
    EXPECT_EQ(config.deviceType, c.kind) << c.model;
    EXPECT_EQ(config.sampleFormat, c.format) << c.model;
    EXPECT_EQ(config.baseAddress, c.base) << c.model;
    EXPECT_EQ(config.unmanagedCache, c.unmanaged) << c.model;
  }
}

// Against the simulated server: a PLXLI, a NORAX8 without and one with the
// memory-extension option, and a WMBQC.
class AwgDevicePropsOnServerTest : public ::testing::Test {
 protected:
  // Static, because it supplies the initializer of the member below while the fixture is still
  // under construction.
  static simserver::SimServerOptions devices() {
    simserver::SimServerOptions options;
    options.devices = {"dev2345", "dev8001:NORAX8", "dev8002:NORAX8:GRP", "dev12002:WMBQC"};
    return options;
  }
  // Counts the calls recorded at the session's connection, so tests compare the count before and
  // after a step instead of relying on an absolute number.
  std::size_t requests() const { return on.connection->calls.size(); }

  test::SessionOnSimServer on{devices()};
};

TEST_F(AwgDevicePropsOnServerTest, OnlyTheVandorBuilderReadsTheDevice) {
  const std::size_t before = requests();
  for (const BuilderRow& row : kBuilderRows) {
    // Tied to a session but not yet resolved: any look at the type would send requests and raise
    // the count.
    LazyDeviceType device(*on.session, "dev2345");
    row.build(device);
  }
  EXPECT_EQ(requests(), before);

  LazyDeviceType device(*on.session, "dev2345");
  // dev2345 is a PLXLI without the option, so this builder, which does not check the model,
  // reports the smaller limit.
  EXPECT_EQ(propsForVandor(device).maxElfSize, 0x10000000u);
  EXPECT_EQ(requests(), before + 2) << "the type and the options";
  EXPECT_TRUE(on.server.awaitRequests(0, 2, std::chrono::seconds(10)));
  // The same lazy object is passed again, so the type read before is reused and the count stays.
  propsForVandor(device);
  EXPECT_EQ(requests(), before + 2) << "resolved once";
}

TEST_F(AwgDevicePropsOnServerTest, TheVandorBuilderReadsTheMemoryExtensionOption) {
  const std::pair<const char*, std::uint32_t> cases[] = {{"dev8001", 0x10000000},
                                                         {"dev8002", 0x80000000}};
  for (const auto& [name, maxElfSize] : cases) {
    LazyDeviceType device(*on.session, name);
    const AwgDeviceProps props = propsForVandor(device);
    // The two devices share a model and differ in the GRP option alone, so the limit must come
    // from the options read from the server.
    EXPECT_EQ(props.maxElfSize, maxElfSize) << name;
    EXPECT_EQ(props.deviceType, kind::norax) << name;
  }
}

TEST_F(AwgDevicePropsOnServerTest, LookupReadsTheModelOfTheDevice) {
  using Kind = std::pair<std::int32_t, std::uint32_t>;
  // Per device: the model code and kind for sequencer auto, qa and sg.
  struct Case {
    const char* name;
    Kind kinds[3];
  };
  // The model code is reported even if the kind is 0: dev12002 with the automatic sequencer gives
  // {20, 0}, which tells an unsupported combination from an absent device.
  const Case cases[] = {
      {"dev2345", {{5, kind::plxli}, {5, kind::plxli}, {5, kind::plxli}}},
      {"dev8001", {{14, kind::norax}, {14, kind::norax}, {14, kind::norax}}},
      {"dev12002", {{20, 0}, {20, kind::wmbqa}, {20, kind::wmbqc}}},
  };
  const SequencerType sequencers[] = {sequencer_type::automatic, sequencer_type::qa,
                                      sequencer_type::sg};
  for (const auto& [name, kinds] : cases) {
    for (int s = 0; s < 3; ++s) {
      EXPECT_EQ(lookupAwgDeviceType(name, *on.session, sequencers[s]), kinds[s])
          << name << " sequencer " << sequencers[s];
    }
  }
  const std::size_t before = requests();
  const std::pair<std::int32_t, std::uint32_t> nothing{0, 0};
  // An empty name is answered with {0, 0} and without a request, so a module with no device set
  // causes no traffic.
  EXPECT_EQ(lookupAwgDeviceType("", *on.session, sequencer_type::automatic), nothing);
  EXPECT_EQ(requests(), before);
}

TEST_F(AwgDevicePropsOnServerTest, LookupOfAnUnknownDevicePassesTheSessionsError) {
  // The session's own error text is fetched first and serves as the expected value, which keeps
  // its wording out of this test.
  std::string direct;
  try {
    getDeviceType(*on.session, "dev9999");
  } catch (const Exception& e) {
    direct = e.what();
  }
  // Stays empty if the direct call did not throw, and then there would be nothing to compare with.
  ASSERT_FALSE(direct.empty());
  try {
    lookupAwgDeviceType("dev9999", *on.session, sequencer_type::automatic);
    ADD_FAILURE();
  } catch (const Exception& e) {
    EXPECT_EQ(e.what(), direct);
  }
}

}  // namespace
}  // namespace qvn::awg
