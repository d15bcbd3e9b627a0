/*
 * Checks how the core sample types are read out of a raw event. A small builder writes C records
 * or loose bytes into the data area, and a core object is then constructed from the event, with an
 * element index for the types that come in arrays. The value type in the event selects the layout,
 * so it has to agree with the record that was written. Lengths, counts and indexes are also pushed
 * to the last value that fits the data area and one step beyond, where construction must throw.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <string>

#include "foundation/exception.hpp"
#include "nodedata/core_pwa_wave.hpp"
#include "nodedata/event_records.hpp"
#include "nodedata/node_test_support.hpp"
#include "nodedata/sample_records.hpp"
#include "nodedata/select_signal.hpp"

namespace qvn {
namespace {

using test::messageOf;

// Compares the bit pattern, since NaN is unequal even to itself and std::isnan would accept a NaN
// with another sign or payload. memcpy reads the bits without breaking the aliasing rules.
bool isQuietNaN(double value) {
  std::uint64_t bits;
  std::memcpy(&bits, &value, sizeof(bits));
  return bits == 0x7FF8000000000000ULL;
}

// An event of one value type whose data area is written record by record.
class Event {
 public:
  // make_unique zeroes the event, so slots that are not written read as zero. value points into
  // the event itself; holding the event by pointer keeps that address good if the builder is
  // moved.
  explicit Event(std::uint32_t valueType) : event_(std::make_unique<QVEvent>()) {
    event_->valueType = valueType;
    event_->value = event_->data;
  }
  // The record's own size is the stride, so the argument has to have the exact type of the layout:
  // a second double lands at byte 8. count becomes index + 1, so the last call decides it, and a
  // skipped lower slot stays zero.
  template <class Record>
  Event& put(std::size_t index, const Record& record) {
    std::memcpy(event_->data + index * sizeof(Record), &record, sizeof(Record));
    event_->count = static_cast<std::uint32_t>(index + 1);
    return *this;
  }
  // Leaves count alone, so an event built with this method only keeps a count of zero.
  Event& putBytes(std::size_t offset, const void* bytes, std::size_t size) {
    std::memcpy(event_->data + offset, bytes, size);
    return *this;
  }
  const QVEvent& operator*() const { return *event_; }

 private:
  std::unique_ptr<QVEvent> event_;
};

TEST(RecordsTest, DefaultsUseTheQuietNaN) {
  const CoreDemodSample demod;
  EXPECT_TRUE(isQuietNaN(demod.x) && isQuietNaN(demod.auxin1));
  EXPECT_TRUE(std::isnan(demod.r()) && std::isnan(demod.theta()));
  EXPECT_EQ(selectSignal(demod, 8), 0.0);
  EXPECT_EQ(selectSignal(demod, 9), 0.0);
  EXPECT_TRUE(isQuietNaN(CoreDouble().value));
  // Only the real part is NaN here, unlike the impedance below, whose imaginary part is NaN too.
  EXPECT_TRUE(isQuietNaN(CoreComplex().value.real()));
  EXPECT_EQ(CoreComplex().value.imag(), 0.0);
  EXPECT_TRUE(isQuietNaN(CoreImpedanceSample().z.imag()));
  EXPECT_TRUE(isQuietNaN(CoreAuxInSample().ch1));
  const CorePwaWave pwa;
  EXPECT_EQ(pwa.harmonic, 1U);
  EXPECT_EQ(pwa.frequency, 0.0);
  EXPECT_TRUE(isQuietNaN(CorePwaBin().spare0) && isQuietNaN(CorePwaBin().spare1));
}

TEST(RecordsTest, ScalarsReadTheLayoutChosenByTheCode) {
  Event plainDouble(QV_VALUE_TYPE_DOUBLE_DATA);
  plainDouble.put(0, 1.25).put(1, -3.5);
  const CoreDouble d(*plainDouble, 1);
  // The plain layout carries no timestamp, so zero is reported.
  EXPECT_EQ(d.timestamp, 0U);
  EXPECT_EQ(d.value, -3.5);

  Event stampedDouble(QV_VALUE_TYPE_DOUBLE_DATA_TS);
  // Slot 0 stays zero and slot 1 is read, so a wrong stride would miss 77 and 2.5.
  stampedDouble.put(1, QVDoubleDataTS{77, 2.5});
  EXPECT_EQ(CoreDouble(*stampedDouble, 1).timestamp, 77U);
  EXPECT_EQ(CoreDouble(*stampedDouble, 1).value, 2.5);

  Event plainInteger(QV_VALUE_TYPE_INTEGER_DATA);
  // The explicit type makes the record eight bytes long; a bare -9 would be an int, usually four.
  plainInteger.put(0, std::int64_t{-9});
  EXPECT_EQ(CoreInteger(*plainInteger, 0).value, -9);

  Event stampedInteger(QV_VALUE_TYPE_INTEGER_DATA_TS);
  stampedInteger.put(0, QVIntegerDataTS{5, std::numeric_limits<std::int64_t>::min()});
  EXPECT_EQ(CoreInteger(*stampedInteger, 0).timestamp, 5U);
  EXPECT_EQ(CoreInteger(*stampedInteger, 0).value, std::numeric_limits<std::int64_t>::min());

  Event complexValues(QV_VALUE_TYPE_COMPLEX_DATA);
  complexValues.put(0, QVComplexDataTS{3, 1.0, -2.0});
  const CoreComplex c(*complexValues, 0);
  EXPECT_EQ(c.timestamp, 3U);
  EXPECT_EQ(c.value, std::complex<double>(1.0, -2.0));
}

TEST(RecordsTest, SampleRecordsCopyEveryField) {
  Event demods(QV_VALUE_TYPE_DEMOD_SAMPLE);
  demods.put(2, QVDemodSample{11, 3.0, 4.0, 1e6, 0.5, 0xF0, 0x80000001, 1.5, -1.5});
  const CoreDemodSample demod(*demods, 2);
  EXPECT_EQ(demod.timestamp, 11U);
  EXPECT_EQ(demod.r(), 5.0);
  EXPECT_EQ(demod.frequency, 1e6);
  EXPECT_EQ(demod.phase, 0.5);
  EXPECT_EQ(demod.dio, 0xF0U);
  EXPECT_EQ(demod.trigger, 0x80000001U);
  EXPECT_EQ(demod.auxin0, 1.5);
  EXPECT_EQ(demod.auxin1, -1.5);

  Event auxins(QV_VALUE_TYPE_AUXIN_SAMPLE);
  auxins.put(0, QVAuxInSample{12, 0.25, 0.75});
  EXPECT_EQ(CoreAuxInSample(*auxins, 0).ch1, 0.75);

  Event dios(QV_VALUE_TYPE_DIO_SAMPLE);
  dios.put(0, QVDIOSample{13, 0xABCD, 0xFFFFFFFF});
  EXPECT_EQ(CoreDioSample(*dios, 0).dio, 0xABCDU);

  Event counters(QV_VALUE_TYPE_CNT_SAMPLE);
  counters.put(0, QVCounterSample{14, 0xFFFFFFFE, 6});
  // The 32-bit pattern is read as signed: 0xFFFFFFFE is 2^32 - 2, which stands for -2.
  EXPECT_EQ(CoreCounterSample(*counters, 0).counter, -2);
  EXPECT_EQ(CoreCounterSample(*counters, 0).trigger, 6U);

  Event triggers(QV_VALUE_TYPE_TRIG_SAMPLE);
  triggers.put(0, QVTriggerSample{15, 16, 1, 2, 3, 4, 5, 0xFFFFFFFF});
  const CoreTriggerSample trigger(*triggers, 0);
  EXPECT_EQ(trigger.sampletick, 16U);
  EXPECT_EQ(trigger.missedtriggers, 2U);
  EXPECT_EQ(trigger.sequenceindex, 5U);

  Event impedances(QV_VALUE_TYPE_IMPEDANCE_SAMPLE);
  impedances.put(0, QVImpedanceSample{17, 1.0, 2.0, 3.0, 4.0, 5, 6, 7.0, 8.0, 9.0, 10.0});
  const CoreImpedanceSample z(*impedances, 0);
  EXPECT_EQ(z.z, std::complex<double>(1.0, 2.0));
  EXPECT_EQ(z.flags, 5U);
  EXPECT_EQ(z.trigger, 6U);
  EXPECT_EQ(z.bias, 10.0);

  Event replies(QV_VALUE_TYPE_ASYNC_REPLY);
  replies.put(0, QVAsyncReply{18, 19, 20, 0xFFFF, 21});
  const CoreAsyncReply reply(*replies, 0);
  EXPECT_EQ(reply.sampletimestamp, 19U);
  EXPECT_EQ(reply.command, 20U);
  // Widened without a sign: 0xFFFF is 65535 and not -1.
  EXPECT_EQ(reply.resultcode, 65535);
  EXPECT_EQ(reply.tag, 21U);
}

TEST(RecordsTest, TreeChangeNamesEndAtNulOrAfterThirtyTwoBytes) {
  QVTreeChange old{};
  old.action = 2;
  // Ten bytes are the nine characters and the closing NUL.
  std::memcpy(old.name, "/dev1/new", 10);
  Event oldForm(QV_VALUE_TYPE_TREE_CHANGE_DATA_OLD);
  oldForm.put(1, old);
  const CoreTreeChange fromOld(*oldForm, 1);
  EXPECT_EQ(fromOld.timestamp, 0U);
  EXPECT_EQ(fromOld.action, 2U);
  EXPECT_EQ(fromOld.name, "/dev1/new");

  QVTreeChangeTS stamped{};
  stamped.timestamp = 8;
  stamped.action = 1;
  // Fills the whole field so that no NUL ends the name; the reader has to stop at the field size
  // of 32.
  std::memset(stamped.name, 'q', sizeof(stamped.name));
  Event stampedForm(QV_VALUE_TYPE_TREE_CHANGE_DATA);
  stampedForm.put(0, stamped);
  const CoreTreeChange full(*stampedForm, 0);
  EXPECT_EQ(full.timestamp, 8U);
  EXPECT_EQ(full.name, std::string(32, 'q'));
}

TEST(RecordsTest, ByteArraysTakeTheirLengthAndRefuseOversizedOnes) {
  const std::uint32_t length = 5;
  Event plain(QV_VALUE_TYPE_BYTE_ARRAY);
  // The length, not a NUL, ends the value: 5 takes a, NUL, b, c and d and leaves XYZ out. The
  // expected string needs its explicit size for the same reason.
  plain.putBytes(0, &length, 4).putBytes(4, "a\0bcdXYZ", 8);
  const CoreString fromPlain(*plain);
  EXPECT_EQ(fromPlain.value, std::string("a\0bcd", 5));
  EXPECT_EQ(fromPlain.timestamp, 0U);

  const std::uint64_t timestamp = 99;
  Event stamped(QV_VALUE_TYPE_BYTE_ARRAY_TS);
  stamped.putBytes(0, &timestamp, 8).putBytes(8, &length, 4).putBytes(12, "hello!", 6);
  const CoreString fromStamped(*stamped);
  EXPECT_EQ(fromStamped.timestamp, 99U);
  EXPECT_EQ(fromStamped.value, "hello");

  // The stamped header takes 8 + 4 bytes, so this text ends exactly at the end of the area:
  // 4194304 - 12 is 4194292. One more gives the 4194293 in the message.
  const std::uint32_t fits = QV_EVENT_DATA_SIZE - 12;
  stamped.putBytes(8, &fits, 4);
  EXPECT_EQ(CoreString(*stamped).value.size(), fits);
  const std::uint32_t tooLong = fits + 1;
  stamped.putBytes(8, &tooLong, 4);
  // The braces matter: CoreString(*stamped); would declare a pointer named stamped instead of
  // constructing an object.
  EXPECT_EQ(messageOf<QVAPIException>([&] { CoreString{*stamped}; }),
            "Byte array length '4194293' exceeds the event data area.");
  // In 32-bit arithmetic this length plus the 4 header bytes would wrap round to 3 and seem to
  // fit, so the bounds check must not add them that way.
  const std::uint32_t huge = 0xFFFFFFFF;
  plain.putBytes(0, &huge, 4);
  EXPECT_EQ(messageOf<QVAPIException>([&] { CoreString{*plain}; }),
            "Byte array length '4294967295' exceeds the event data area.");
}

TEST(RecordsTest, PwaWaveReadsHeadAndBins) {
  QVPwaWave head{};
  head.timestamp = 1;
  head.samplecount = 2;
  head.inputselect = 3;
  head.oscselect = 4;
  head.harmonic = 5;
  head.bincount = 2;
  head.frequency = 6.5;
  head.type = 7;
  head.mode = 8;
  head.overflow = 9;
  head.commensurable = 10;
  Event event(QV_VALUE_TYPE_PWA_WAVE);
  event.putBytes(0, &head, sizeof(head));
  const QVPwaBin bins[] = {{0.1, 0.2, 0.3, 4, 0}, {1.1, 1.2, 1.3, 14, 0}};
  event.putBytes(sizeof(head), bins, sizeof(bins));

  const CorePwaWave wave(*event);
  EXPECT_EQ(wave.samplecount, 2U);
  EXPECT_EQ(wave.frequency, 6.5);
  EXPECT_EQ(wave.harmonic, 5U);
  EXPECT_EQ(wave.commensurable, 10U);
  ASSERT_EQ(wave.bins.size(), 2U);
  EXPECT_EQ(wave.bins[1].binphase, 1.1);
  EXPECT_EQ(wave.bins[1].y, 1.3);
  EXPECT_EQ(wave.bins[1].countbin, 14U);
  // The spare fields are not filled from the event and keep their NaN default.
  EXPECT_TRUE(std::isnan(wave.bins[1].spare0));

  // With no bins the head fields are still read.
  head.bincount = 0;
  event.putBytes(0, &head, sizeof(head));
  EXPECT_TRUE(CorePwaWave(*event).bins.empty());
  EXPECT_EQ(CorePwaWave(*event).oscselect, 4U);

  // The head takes 48 bytes and a bin 32: (4194304 - 48) / 32 rounds down to 131070 with 16 bytes
  // left over, so one more bin would run past the end.
  head.bincount = (QV_EVENT_DATA_SIZE - 48) / 32;
  event.putBytes(0, &head, sizeof(head));
  EXPECT_EQ(CorePwaWave(*event).bins.size(), head.bincount);
  head.bincount += 1;
  event.putBytes(0, &head, sizeof(head));
  EXPECT_EQ(messageOf<QVAPIException>([&] { CorePwaWave{*event}; }),
            "PWA bin count '131071' exceeds the event data area.");
}

TEST(RecordsTest, ElementIndexOutsideTheDataAreaIsRefused) {
  Event event(QV_VALUE_TYPE_DEMOD_SAMPLE);
  // A demodulator sample takes 64 bytes, so 4194304 / 64 = 65536 slots fit and 65535 is the last
  // index. The event's count is zero here, so the limit is the data area and not the count.
  EXPECT_NO_THROW(CoreDemodSample(*event, QV_EVENT_DATA_SIZE / 64 - 1));
  EXPECT_EQ(messageOf<QVAPIException>([&] { CoreDemodSample(*event, QV_EVENT_DATA_SIZE / 64); }),
            "Element index '65536' lies outside the event data area.");
}

}  // namespace
}  // namespace qvn
