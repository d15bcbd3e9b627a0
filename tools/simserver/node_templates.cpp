/*
 * Keeps the tables of node rows and puts together the list of rows that a simulated device's tree
 * is built from. The base rows come first; the model's flags, its family and its installed options
 * then decide which further tables are appended, and the impedance and AWG rows are added last by
 * functions defined elsewhere. A row holds its initial value as text, which initialValue turns
 * into a typed value according to the row's kind. The remaining helpers name kinds and values,
 * split and fill in paths, and bring path expressions into one normal form. Nothing here keeps
 * state: the tables are constant and the functions work on their arguments.
 */
#include <algorithm>
#include <boost/algorithm/string/case_conv.hpp>
#include <boost/algorithm/string/trim.hpp>
#include <iterator>

#include "paths/device_option.hpp"
#include "simserver/mds_groups.hpp"
#include "simserver/model_parts.hpp"

// The node rows of the server's branch and of every device but their AWG
// and impedance parts, and what a node's kind and path tell.

namespace qvn::simserver {
namespace {

// Paths are relative to the server's branch and have no leading '/'. The group rows stand for one
// node per sync group: '#' is replaced by the index, and MdsGroups::kGroups sets how many there
// are, so the four group rows must keep the same count. Initial texts of integer and real rows
// must be readable as numbers, since initialValue throws on an empty one; only text rows may start
// empty here.
const NodeTemplate kServerNodes[] = {
    {"about/revision", 1, NodeKind::integer, kRead, Rule::none, 0, 0, "0", "None",
     "Revision of the data server."},
    {"about/version", 1, NodeKind::text, kRead, Rule::none, 0, 0, "", "None",
     "Version of the data server."},
    {"devices/connected", 1, NodeKind::text, kRead, Rule::none, 0, 0, "", "None",
     "Devices connected to the data server, separated by commas."},
    {"clockbase", 1, NodeKind::real, kRead, Rule::none, 0, 0, "1000000000", "Hz",
     "Frequency of the server's time base."},
    {"mds/groups/#/locked", MdsGroups::kGroups, NodeKind::integer, kReadWrite, Rule::none, 0, 0,
     "0", "None", "Non-zero while a session holds the sync group; 0 releases it."},
    {"mds/groups/#/keepalive", MdsGroups::kGroups, NodeKind::integer, kReadWrite, Rule::none, 0,
     0, "0", "None", "1 claims the sync group, and keeps it claimed."},
    {"mds/groups/#/status", MdsGroups::kGroups, NodeKind::integer, kReadWrite, Rule::none, 0, 0,
     "0", "None", "Status of the sync group: -1 error, 0 new, 1 sync, 2 alive."},
    {"mds/groups/#/devices", MdsGroups::kGroups, NodeKind::text, kReadWrite, Rule::none, 0, 0,
     "", "None", "Devices of the sync group, separated by commas."},
};

// The base rows, which every model gets. Their initial values are those of the PLXLI: a clock base
// of 60 MHz, hence a tick of 1 / 60e6 = 1.67e-8 s, and the options MOD and PID. A negative channel
// count such as kDemods refers to the model's own count, so demods/# means 4 demodulators on a
// PLXLI and 16 on a NORAX4. The bounds count only as far as the rule uses them: demods/#/rate has
// 1 and 0 because its upper limit is maxdemodrate, and oscillator frequencies take both limits
// from the system properties.
const NodeTemplate kDeviceNodes[] = {
    {"clockbase", 1, NodeKind::real, kRead, Rule::none, 0, 0, "60000000", "Hz",
     "Frequency of the device's time base."},
    {"system/properties/timebase", 1, NodeKind::real, kRead, Rule::none, 0, 0,
     "1.6666666666666667e-08", "s", "Duration of one tick of the device's time base."},
    {"system/properties/maxdemodrate", 1, NodeKind::real, kRead, Rule::none, 0, 0, "7500000",
     "1/s", "Highest sample rate of the demodulators."},
    {"features/devtype", 1, NodeKind::text, kRead, Rule::none, 0, 0, "PLXLI", "None",
     "Model of the device."},
    {"features/options", 1, NodeKind::text, kRead, Rule::none, 0, 0, "MOD\nPID", "None",
     "Options installed on the device, one per line."},
    {"features/serial", 1, NodeKind::text, kRead, Rule::none, 0, 0, "", "None",
     "Serial number of the device."},
    {"features/code", 1, NodeKind::text, kWrite, Rule::none, 0, 0, "", "None",
     "Writes a feature code to enable an option."},
    {"status/time", 1, NodeKind::time, kRead, Rule::none, 0, 0, "0", "None",
     "Time stamp of the device clock now."},
    {"status/echowrite", 1, NodeKind::integer, kWrite, Rule::none, 0, 0, "0", "None",
     "Value that status/echoread reports once the requests before it are done."},
    {"status/echoread", 1, NodeKind::integer, kRead, Rule::none, 0, 0, "0", "None",
     "Last value written to status/echowrite."},
    {"oscs/#/freq", kOscs, NodeKind::real, kReadWrite, Rule::frequency, 0, 0, "100000", "Hz",
     "Frequency of the oscillator."},
    {"demods/#/enable", kDemods, NodeKind::integer, kReadWrite, Rule::clamp, 0, 1, "1", "None",
     "Enables the data transfer of the demodulator."},
    {"demods/#/rate", kDemods, NodeKind::real, kReadWrite, Rule::rate, 1, 0, "1000", "1/s",
     "Number of output samples per second of the demodulator."},
    {"demods/#/order", kDemods, NodeKind::integer, kReadWrite, Rule::clamp, 1, 8, "4", "None",
     "Order of the demodulator's low-pass filter."},
    {"demods/#/timeconstant", kDemods, NodeKind::real, kReadWrite, Rule::timeConstant, 0, 0, "0.01", "s",
     "Time constant of the demodulator's low-pass filter."},
    {"demods/#/oscselect", kDemods, NodeKind::integer, kReadWrite, Rule::oscillator, 0, 0, "0",
     "None", "Oscillator that provides the demodulator's reference."},
    {"demods/#/harmonic", kDemods, NodeKind::integer, kReadWrite, Rule::clamp, 1, 1023, "1", "None",
     "Multiplies the reference frequency."},
    {"demods/#/phaseshift", kDemods, NodeKind::real, kReadWrite, Rule::none, 0, 0, "0", "deg",
     "Phase shift applied to the reference of the demodulator."},
    {"demods/#/sample", kDemods, NodeKind::demodSample, kRead, Rule::none, 0, 0, "", "None",
     "Streamed demodulator samples."},
    {"scopes/0/enable", 1, NodeKind::integer, kReadWrite, Rule::clamp, 0, 1, "0", "None",
     "Runs the scope."},
    {"scopes/0/time", 1, NodeKind::integer, kReadWrite, Rule::clamp, 0, 16, "0", "None",
     "Sampling rate of the scope: the clock base divided by 2 to this power."},
    {"scopes/0/length", 1, NodeKind::integer, kReadWrite, Rule::clamp, 16, 1 << 20, "4096", "Sa",
     "Samples per channel of one shot."},
    {"scopes/0/channel", 1, NodeKind::integer, kReadWrite, Rule::clamp, 1, 3, "1", "None",
     "Inputs recorded: 1 the first, 2 the second, 3 both."},
    {"scopes/0/encoding", 1, NodeKind::integer, kReadWrite, Rule::clamp, 1, 7, "2", "None",
     "Sample encoding of the frames: 1, 2, 3 short frames of 12-, 16-, 24-bit samples; 5, 6, 7 "
     "the same with the extended header (channel offsets, segment count); 4 sends as 2."},
    {"scopes/0/segments/count", 1, NodeKind::integer, kReadWrite, Rule::clamp, 1, 64, "1", "None",
     "Segments per shot, recorded back to back; only extended frames tell their count."},
    {"scopes/0/trigholdoff", 1, NodeKind::real, kReadWrite, Rule::clamp, 0, 10, "0.01", "s",
     "Least time from the trigger of one shot to the next."},
    {"scopes/0/wave", 1, NodeKind::scopeWave, kRead, Rule::none, 0, 0, "", "None",
     "Streamed scope shots."},
    {"cnts/#/sample", kCnts, NodeKind::counterSample, kRead, Rule::none, 0, 0, "", "None",
     "Streamed counts of the pulse counter."},
    {"triggers/0/sample", 1, NodeKind::triggerSample, kRead, Rule::none, 0, 0, "", "None",
     "Streamed records of the trigger inputs."},
    {"auxins/#/averaging", kAuxins, NodeKind::integer, kReadWrite, Rule::clamp, 0, 16, "0", "None",
     "Number of samples averaged, as a power of two."},
    {"auxins/#/values/0", kAuxins, NodeKind::real, kRead, Rule::none, 0, 0, "0.125", "V",
     "Voltage at the first channel of the auxiliary input."},
    {"auxins/#/values/1", kAuxins, NodeKind::real, kRead, Rule::none, 0, 0, "0.125", "V",
     "Voltage at the second channel of the auxiliary input."},
    {"dios/0/drive", 1, NodeKind::integer, kReadWrite, Rule::clamp, 0, 15, "0", "None",
     "Bytes of the digital port driven as outputs, one bit each."},
    {"dios/0/output", 1, NodeKind::integer, kReadWrite, Rule::none, 0, 0, "0", "None",
     "Value of the digital outputs."},
    {"dios/0/input", 1, NodeKind::integer, kRead, Rule::none, 0, 0, "0", "None",
     "Value of the digital inputs."},
    {"sigouts/#/on", kSigouts, NodeKind::integer, kReadWrite, Rule::clamp, 0, 1, "0", "None",
     "Switches the signal output on."},
    {"qas/0/rotations/#", 2, NodeKind::complex, kReadWrite, Rule::none, 0, 0, "1", "None",
     "Rotation applied to the weighted integration result."},
    {"awgs/0/sequencer/program", 1, NodeKind::text, kReadWrite, Rule::none, 0, 0, "", "None",
     "Source text of the sequencer program."},
    {"system/clocks/sampleclock/freq", 1, NodeKind::real, kReadWrite, Rule::none, 0, 0, "2.4e9",
     "Hz", "Sample clock of the signal outputs and AWG cores."},
    {"qachannels/0/generator/waveforms/#/wave", 2, NodeKind::vector, kReadWrite, Rule::none, 0, 0,
     "", "None", "Samples of a generator waveform of the quantum analyzer channel."},
};

// The system properties that every model has beside the base rows'
// timebase and maxdemodrate; their values come from the model.
const NodeTemplate kPropertyNodes[] = {
    {"system/properties/minfreq", 1, NodeKind::real, kRead, Rule::none, 0, 0, "0", "Hz",
     "Lowest frequency of the oscillators."},
    {"system/properties/maxfreq", 1, NodeKind::real, kRead, Rule::none, 0, 0, "0", "Hz",
     "Highest frequency of the oscillators."},
    {"system/properties/negativefreq", 1, NodeKind::integer, kRead, Rule::none, 0, 0, "0", "None",
     "Whether the oscillators take negative frequencies."},
    {"system/properties/mintimeconstant", 1, NodeKind::real, kRead, Rule::none, 0, 0, "0", "s",
     "Shortest time constant of the demodulator filters."},
    {"system/properties/maxtimeconstant", 1, NodeKind::real, kRead, Rule::none, 0, 0, "0", "s",
     "Longest time constant of the demodulator filters."},
};

// Every model's demodulators have it: the sweeper reads it on every device.
const NodeTemplate kSincNodes[] = {
    {"demods/#/sinc", kDemods, NodeKind::integer, kReadWrite, Rule::clamp, 0, 1, "0", "None",
     "Enables the sinc filter, which removes the ripple at twice the frequency."},
};

// Nodes of every model but the PLXLI.
const NodeTemplate kExtendedNodes[] = {
    {"sigins/#/range", kSigins, NodeKind::real, kReadWrite, Rule::clamp, 0.01, 3, "1", "V",
     "Input range of the signal input."},
    {"auxins/#/sample", kAuxins, NodeKind::auxinSample, kRead, Rule::none, 0, 0, "", "None",
     "Streamed voltages of the auxiliary input."},
};

// Nodes of the models of the WMB sweep.
const NodeTemplate kVectorNodes[] = {
    {"synthesizers/#/centerfreq", kSynths, NodeKind::real, kReadWrite, Rule::clamp, 0, 8e9, "1e9",
     "Hz", "Centre frequency of the synthesizer."},
    {"sigins/#/rfpath", kSigins, NodeKind::integer, kReadWrite, Rule::clamp, 0, 1, "1", "None",
     "Routes the signal input through the RF path (1) or the low-frequency path (0)."},
    {"sigouts/#/rfpath", kSigouts, NodeKind::integer, kReadWrite, Rule::clamp, 0, 1, "1", "None",
     "Routes the signal output through the RF path (1) or the low-frequency path (0)."},
    {"demods/#/adcselect", kDemods, NodeKind::integer, kReadWrite, Rule::clamp, 0, 1, "0", "None",
     "Signal input that the demodulator measures."},
    {"raw/stats/sync", 1, NodeKind::time, kRead, Rule::none, 0, 0, "0", "None",
     "Time stamp of the device clock once every earlier request is done."},
};

// Settings that a device settings load switches off before it sets the
// saved values, and vector settings of any element type: nodes of every
// model but the PLXLI.
const NodeTemplate kAutomaticNodes[] = {
    {"extrefs/#/enable", 2, NodeKind::integer, kReadWrite, Rule::clamp, 0, 1, "0", "None",
     "Locks an oscillator to the external reference."},
    {"extrefs/#/demodselect", 2, NodeKind::integer, kReadWrite, Rule::clamp, 0, 7, "0", "None",
     "Demodulator whose input the external reference follows."},
    {"sigouts/#/autorange", kSigouts, NodeKind::integer, kReadWrite, Rule::clamp, 0, 1, "0",
     "None", "Adapts the output range to the signal."},
    {"raw/settings/vectors/#", 9, NodeKind::vector, kReadWrite, Rule::none, 0, 0, "", "None",
     "Vector setting that takes any element type."},
};

// Nodes that come with an option, on every model.
struct OptionNodeTemplate {
  // An option may own many rows; each row repeats the option it belongs to, and
  // deviceNodeTemplates picks rows by comparing this field.
  DeviceOption option;
  NodeTemplate node;
};

// Channel counts are fixed numbers here and do not depend on the model: a device with PID has two
// controllers whatever its demodulator count. Rows of one option stay together and in the order
// the tree lists them. The 0, 0 of a Rule::none row is not a range: pids/#/limitlower starts at
// -1. For IMP there is only the enable node, as its other rows come from appendImpedanceNodes; AWG
// has no row at all, because its option is handed to appendAwgNodes instead.
const OptionNodeTemplate kOptionNodes[] = {
    {DeviceOption::pid,
     {"pids/#/enable", 2, NodeKind::integer, kReadWrite, Rule::clamp, 0, 1, "0", "None",
      "Runs the PID controller."}},
    {DeviceOption::pid,
     {"pids/#/input", 2, NodeKind::integer, kReadWrite, Rule::none, 0, 0, "0", "None",
      "Signal the PID controls: its input index."}},
    {DeviceOption::pid,
     {"pids/#/inputchannel", 2, NodeKind::integer, kReadWrite, Rule::none, 0, 0, "0", "None",
      "Channel of the PID's input signal."}},
    {DeviceOption::pid,
     {"pids/#/output", 2, NodeKind::integer, kReadWrite, Rule::none, 0, 0, "0", "None",
      "Signal the PID drives: its output index."}},
    {DeviceOption::pid,
     {"pids/#/outputchannel", 2, NodeKind::integer, kReadWrite, Rule::none, 0, 0, "0", "None",
      "Channel of the PID's output signal."}},
    {DeviceOption::pid,
     {"pids/#/p", 2, NodeKind::real, kReadWrite, Rule::none, 0, 0, "0", "None",
      "Proportional gain of the PID."}},
    {DeviceOption::pid,
     {"pids/#/i", 2, NodeKind::real, kReadWrite, Rule::none, 0, 0, "0", "1/s",
      "Integral gain of the PID."}},
    {DeviceOption::pid,
     {"pids/#/d", 2, NodeKind::real, kReadWrite, Rule::none, 0, 0, "0", "s",
      "Derivative gain of the PID."}},
    {DeviceOption::pid,
     {"pids/#/rate", 2, NodeKind::real, kReadWrite, Rule::none, 0, 0, "14062500", "1/s",
      "Rate at which the PID runs."}},
    {DeviceOption::pid,
     {"pids/#/dlimittimeconstant", 2, NodeKind::real, kReadWrite, Rule::none, 0, 0, "0", "s",
      "Time constant of the derivative's low-pass filter."}},
    {DeviceOption::pid,
     {"pids/#/demod/timeconstant", 2, NodeKind::real, kReadWrite, Rule::none, 0, 0, "0.0001", "s",
      "Time constant of the PID's demodulator filter."}},
    {DeviceOption::pid,
     {"pids/#/demod/order", 2, NodeKind::integer, kReadWrite, Rule::none, 0, 0, "4", "None",
      "Order of the PID's demodulator filter."}},
    {DeviceOption::pid,
     {"pids/#/demod/harmonic", 2, NodeKind::integer, kReadWrite, Rule::none, 0, 0, "1", "None",
      "Harmonic of the PID's demodulator."}},
    {DeviceOption::pid,
     {"pids/#/center", 2, NodeKind::real, kReadWrite, Rule::none, 0, 0, "0", "None",
      "Centre value of the PID's output."}},
    {DeviceOption::pid,
     {"pids/#/range", 2, NodeKind::real, kReadWrite, Rule::none, 0, 0, "1", "None",
      "Range of the PID's output around its centre."}},
    {DeviceOption::pid,
     {"pids/#/limitlower", 2, NodeKind::real, kReadWrite, Rule::none, 0, 0, "-1", "None",
      "Lower limit of the PID's output, relative to the centre."}},
    {DeviceOption::pid,
     {"pids/#/limitupper", 2, NodeKind::real, kReadWrite, Rule::none, 0, 0, "1", "None",
      "Upper limit of the PID's output, relative to the centre."}},
    {DeviceOption::pid,
     {"pids/#/stream/rate", 2, NodeKind::real, kReadWrite, Rule::clamp, 1, 1e6, "1000", "1/s",
      "Sample rate of the PID's streams."}},
    {DeviceOption::pid,
     {"pids/#/stream/error", 2, NodeKind::pidError, kRead, Rule::none, 0, 0, "", "None",
      "Streamed error signal of the PID."}},
    {DeviceOption::pll,
     {"plls/#/enable", 2, NodeKind::integer, kReadWrite, Rule::clamp, 0, 1, "0", "None",
      "Runs the phase-locked loop."}},
    {DeviceOption::pll,
     {"plls/#/autotimeconstant", 2, NodeKind::integer, kReadWrite, Rule::none, 0, 0, "1", "None",
      "Adapts the demodulator time constant to the loop."}},
    {DeviceOption::pll,
     {"plls/#/autopid", 2, NodeKind::integer, kReadWrite, Rule::none, 0, 0, "1", "None",
      "Recomputes the loop coefficients automatically."}},
    {DeviceOption::pll,
     {"plls/#/p", 2, NodeKind::real, kReadWrite, Rule::none, 0, 0, "0", "Hz/deg",
      "Proportional gain of the loop."}},
    {DeviceOption::pll,
     {"plls/#/i", 2, NodeKind::real, kReadWrite, Rule::none, 0, 0, "0", "Hz/deg/s",
      "Integral gain of the loop."}},
    {DeviceOption::pll,
     {"plls/#/d", 2, NodeKind::real, kReadWrite, Rule::none, 0, 0, "0", "Hz s/deg",
      "Derivative gain of the loop."}},
    {DeviceOption::pll,
     {"plls/#/timeconstant", 2, NodeKind::real, kReadWrite, Rule::none, 0, 0, "0.0001", "s",
      "Time constant of the loop's demodulator filter."}},
    {DeviceOption::pll,
     {"plls/#/order", 2, NodeKind::integer, kReadWrite, Rule::none, 0, 0, "4", "None",
      "Order of the loop's demodulator filter."}},
    {DeviceOption::pll,
     {"plls/#/harmonic", 2, NodeKind::integer, kReadWrite, Rule::none, 0, 0, "1", "None",
      "Harmonic of the loop's demodulator."}},
    {DeviceOption::pll,
     {"plls/#/autocoeff", 2, NodeKind::integer, kReadWrite, Rule::clamp, 0, 1, "1", "None",
      "Recomputes the loop coefficients when the bandwidth changes."}},
    {DeviceOption::pll,
     {"plls/#/autobw", 2, NodeKind::integer, kReadWrite, Rule::clamp, 0, 1, "0", "None",
      "Adapts the demodulator bandwidth to the loop."}},
    {DeviceOption::imp,
     {"imps/#/enable", 1, NodeKind::integer, kReadWrite, Rule::clamp, 0, 1, "0", "None",
      "Runs the impedance analyzer."}},
    {DeviceOption::box,
     {"inputpwas/#/inputinterlock", 2, NodeKind::integer, kReadWrite, Rule::clamp, 0, 1, "0",
      "None", "Holds the input averager while the input is overloaded."}},
};

// The sample clock as NORAX devices report it below raw; it follows the
// settable clock.
const FamilyNodeTemplate kRawClockNodes[] = {
    {family::norax,
     {"raw/system/sampleclk", 1, NodeKind::real, kRead, Rule::none, 0, 0, "2.4e9", "Hz",
      "Sample clock in force."}},
};

// Family values are bits, so a mask can name several families and appendOfFamily takes a row when
// the device's bit is in it. These two share the rows of the sync state machine, from
// raw/mds/start to raw/mds/trigdelay. They differ in where the time stamp to load is written:
// raw/mds/timestamp on PLX, raw/system/mds/timestamp on NORAX. No mask in the table below contains
// WMB or DZN, so devices of those families get no sync rows from it.
constexpr int kPlxNorax = family::plx | family::norax;
// The nodes of the devices' multi-device sync logic.
const FamilyNodeTemplate kSyncNodes[] = {
    {family::krt | family::tv | kPlxNorax,
     {"system/extclk", 1, NodeKind::integer, kReadWrite, Rule::clamp, 0, 1, "0", "None",
      "Source of the 10 MHz reference clock: 0 internal, 1 external."}},
    {family::krt,
     {"system/syncenable", 1, NodeKind::integer, kReadWrite, Rule::clamp, 0, 1, "0", "None",
      "Takes part in the time-stamp synchronisation."}},
    {family::krt,
     {"system/synctime", 1, NodeKind::real, kReadWrite, Rule::none, 0, 0, "0", "s",
      "Time stamp that the time-stamp reset loads."}},
    {family::krt,
     {"system/syncreset", 1, NodeKind::integer, kReadWrite, Rule::clamp, 0, 1, "0", "None",
      "1 fires the time-stamp reset."}},
    {family::tv,
     {"raw/mds/enable", 1, NodeKind::integer, kReadWrite, Rule::clamp, 0, 1, "0", "None",
      "Enables the sync input."}},
    {family::tv,
     {"raw/mds/source", 1, NodeKind::integer, kReadWrite, Rule::none, 0, 0, "0", "None",
      "Source of the sync pulse: 1 the chain, 0 off."}},
    {family::tv,
     {"raw/mds/drive", 1, NodeKind::integer, kReadWrite, Rule::clamp, 0, 1, "0", "None",
      "1: the device drives the sync pulse."}},
    {family::tv,
     {"raw/mds/epsilonlow", 1, NodeKind::integer, kReadWrite, Rule::none, 0, 0, "0", "None",
      "Lower pulse detection window."}},
    {family::tv,
     {"raw/mds/epsilonhigh", 1, NodeKind::integer, kReadWrite, Rule::none, 0, 0, "0", "None",
      "Upper pulse detection window."}},
    {family::tv,
     {"raw/mds/syncvalid", 1, NodeKind::integer, kRead, Rule::none, 0, 0, "0", "None",
      "1 while the device sees a valid sync pulse."}},
    {family::tv | family::plx,
     {"raw/mds/timestamp", 1, NodeKind::integer, kReadWrite, Rule::none, 0, 0, "0", "None",
      "Time stamp latched by the sync pulse; written: the time stamp to load."}},
    {family::tv,
     {"raw/mds/dspreset", 1, NodeKind::integer, kReadWrite, Rule::none, 0, 0, "0", "None",
      "1 loads the written time stamp at the next sync pulse."}},
    {family::tv,
     {"raw/mds/armed", 1, NodeKind::integer, kRead, Rule::none, 0, 0, "0", "None",
      "1 while the device holds the synchronisation."}},
    {family::tv,
     {"raw/mds/oscresetmask", 1, NodeKind::integer, kReadWrite, Rule::none, 0, 0, "0", "None",
      "Oscillators that a reset resets, one bit each."}},
    {family::tv,
     {"raw/mds/oscreset", 1, NodeKind::integer, kReadWrite, Rule::none, 0, 0, "0", "None",
      "1 resets the oscillators of the mask."}},
    {family::tv,
     {"system/boardrevisions/0", 1, NodeKind::text, kRead, Rule::none, 0, 0, "1.4", "None",
      "Hardware revision of the base board."}},
    {kPlxNorax,
     {"raw/mds/start", 1, NodeKind::integer, kReadWrite, Rule::none, 0, 0, "0", "None",
      "Command code of the sync state machine."}},
    {kPlxNorax,
     {"raw/mds/ready", 1, NodeKind::integer, kReadWrite, Rule::none, 0, 0, "0", "None",
      "Bit 2: the commanded step is done; bit 3: an error."}},
    {kPlxNorax,
     {"raw/mds/trigger", 1, NodeKind::integer, kReadWrite, Rule::none, 0, 0, "0", "None",
      "Written 1 drives the trigger output; read: bit 0 input activity, bit 1 sync pulse."}},
    {kPlxNorax,
     {"raw/mds/index", 1, NodeKind::integer, kReadWrite, Rule::none, 0, 0, "0", "None",
      "Position of the device in the trigger chain."}},
    {kPlxNorax,
     {"raw/mds/measure", 1, NodeKind::integer, kRead, Rule::none, 0, 0, "40", "None",
      "Trigger-line delay the device measured."}},
    {kPlxNorax,
     {"raw/mds/trigdelay", 1, NodeKind::integer, kReadWrite, Rule::none, 0, 0, "0", "None",
      "Trigger delay the device applies."}},
    {family::norax,
     {"raw/system/mds/timestamp", 1, NodeKind::integer, kReadWrite, Rule::none, 0, 0, "0",
      "None", "Time stamp to load."}},
    {family::norax,
     {"raw/system/mds/mode", 1, NodeKind::integer, kReadWrite, Rule::clamp, 0, 1, "0", "None",
      "1 takes part in the multi-device synchronisation."}},
    {family::norax,
     {"system/clocks/referenceclock/source", 1, NodeKind::integer, kReadWrite, Rule::clamp, 0, 1,
      "0", "None", "Reference clock source: 0 internal, 1 external."}},
    {family::norax,
     {"system/clocks/referenceclock/status", 1, NodeKind::integer, kRead, Rule::none, 0, 0, "0",
      "None", "0 locked, 1 error, 2 busy locking."}},
};

// Ties a node kind to its two texts, so that typeName and valueName read from one table and cannot
// drift apart.
struct KindName {
  NodeKind kind;
  // Used by typeName for node descriptions. Kinds may share a text: a time node is described as an
  // integer, a PID error stream as a double.
  const char* type;
  // Carries its article, so that it can be put into a sentence as it stands.
  const char* valueName;
};
// Every node kind needs an entry, because nameOf relies on finding one. A new kind has to be added
// here together with its use in a row, and in isStreamKind if it is streamed.
const KindName kKindNames[] = {
    {NodeKind::integer, "Integer (64 bit)", "an integer"},
    {NodeKind::real, "Double", "a double"},
    {NodeKind::complex, "Complex Double", "a complex number"},
    {NodeKind::text, "String", "a string"},
    {NodeKind::vector, "Vector", "a vector"},
    {NodeKind::time, "Integer (64 bit)", "an integer"},
    {NodeKind::demodSample, "Demodulator Sample", "a demodulator sample"},
    {NodeKind::scopeWave, "Scope Wave", "a scope wave"},
    {NodeKind::counterSample, "Counter Sample", "a counter sample"},
    {NodeKind::triggerSample, "Trigger Sample", "a trigger sample"},
    {NodeKind::auxinSample, "Aux-Input Sample", "an aux-input sample"},
    {NodeKind::pidError, "Double", "a double"},
    {NodeKind::impedanceSample, "Impedance Sample", "an impedance sample"},
};

// Dereferences the search result without a check; a kind without an entry would read past the end
// of the table. The reference is to static data and does not expire.
const KindName& nameOf(NodeKind kind) {
  return *std::find_if(std::begin(kKindNames), std::end(kKindNames),
                       [&](const KindName& k) { return k.kind == kind; });
}

}  // namespace

// Returns a copy that the caller may extend or change without touching the table. The copied rows
// still point to the string literals of the table, which live as long as the program.
std::vector<NodeTemplate> serverNodeTemplates() {
  return {std::begin(kServerNodes), std::end(kServerNodes)};
}

// Unlike the server rows, these are handed out as a view of the static table, without copying. It
// lets a caller walk the property rows by themselves, with no device at hand; deviceNodeTemplates
// adds the same rows to a device when asked to.
Rows<NodeTemplate> propertyNodeTemplates() {
  return {std::begin(kPropertyNodes), std::end(kPropertyNodes)};
}

// Appends whole tables in a fixed order, and that order is the one in which the device's tree
// lists its nodes, so moving a block changes the listing. A PLXLI with MOD and PID and without
// property nodes gets the base rows, the sinc row, the sync rows of the PLX family and the PID
// rows, followed by whatever appendAwgNodes contributes. Channels are not expanded here: a row
// with '#' stays one row, and its count is resolved later.
std::vector<NodeTemplate> deviceNodeTemplates(const ModelRow& modelRow, const std::string& options,
                                              bool propertyNodes, bool fifoPlay) {
  std::vector<NodeTemplate> rows;
  // Takes each table as an array reference, so std::end knows its length and one lambda serves
  // tables of different sizes. Passed by value, an array would decay to a pointer and lose it.
  const auto add = [&](const auto& table) {
    rows.insert(rows.end(), std::begin(table), std::end(table));
  };
  add(kDeviceNodes);
  // The caller decides whether the device shows these limits. The base rows for timebase and
  // maxdemodrate are there in either case.
  if (propertyNodes) {
    add(kPropertyNodes);
  }
  // Stands outside the switch for extended models, so a PLXLI has the node too.
  add(kSincNodes);
  if (modelRow.extended) {
    add(kExtendedNodes);
  }
  // Set for the models of the WMB and DZN families in the model table. They are also the only ones
  // with synthesizers, so the kSynths rows come with a count above zero.
  if (modelRow.vectors) {
    add(kVectorNodes);
  }
  // Both calls filter by the family bit rather than by model, so PLXLI and PLXQA get the same sync
  // rows although only the latter is an extended model.
  appendOfFamily(rows, kSyncNodes, modelRow.family);
  appendOfFamily(rows, kRawClockNodes, modelRow.family);
  // The same condition as above, tested a second time on purpose of order: joined with the first
  // block, these rows would move ahead of the sync rows in the listing.
  if (modelRow.extended) {
    add(kAutomaticNodes);
  }
  // The loop only notes these two options. Their rows are added after it, so they follow the rows
  // of all other options wherever IMP and AWG stand in the text.
  bool impedance = false;
  bool awgOption = false;
  for (const std::string& text : parseDeviceOptions(options)) {
    // Stays empty for a text that is no known option. An empty optional equals no option, so such
    // a text sets neither flag and adds no row.
    const std::optional<DeviceOption> option = findDeviceOption(text);
    impedance = impedance || option == DeviceOption::imp;
    awgOption = awgOption || option == DeviceOption::awg;
    // The outer loop runs over the options, so the options' sequence decides which group of rows
    // comes first, and the table decides the order within a group. An option without rows in the
    // table passes through and adds nothing.
    for (const OptionNodeTemplate& entry : kOptionNodes) {
      if (option == entry.option) {
        rows.push_back(entry.node);
      }
    }
  }
  // The enable row of the analyzer was already added by the loop; this call adds the rest, and
  // receives the family because the rows depend on it.
  if (impedance) {
    appendImpedanceNodes(rows, modelRow.family);
  }
  // Called even without the AWG option, since some models have their cores built in. The flag is
  // passed on so that the callee can tell the cases apart.
  appendAwgNodes(rows, modelRow, awgOption, fifoPlay);
  return rows;
}

const char* typeName(NodeKind kind) { return nameOf(kind).type; }

// Names a value by what it holds now, not by the kind of the node it is meant for, which is what a
// message about a mismatched type needs.
const char* valueName(const NodeValue& value) {
  // Must list the kinds in the order of NodeValue's alternatives, since the variant's index
  // selects the entry. With index 1 the result is "a double". Adding or reordering alternatives
  // requires the same change here, or values are named wrongly.
  constexpr NodeKind kinds[] = {NodeKind::integer, NodeKind::real, NodeKind::complex,
                                NodeKind::text, NodeKind::vector};
  return nameOf(kinds[value.index()]).valueName;
}

// Stream kinds hold records that are sent to subscribers and no settable value. pidError belongs
// to them although typeName calls it a double, so the type text cannot stand in for this test.
bool isStreamKind(NodeKind kind) {
  return kind == NodeKind::demodSample || kind == NodeKind::scopeWave ||
         kind == NodeKind::counterSample || kind == NodeKind::triggerSample ||
         kind == NodeKind::auxinSample || kind == NodeKind::pidError ||
         kind == NodeKind::impedanceSample;
}

// Expects a full path with a leading '/', which is skipped by starting at 1; without it the first
// letter would be lost. "/demods/0/rate" gives "demods", "0" and "rate". An empty path gives no
// levels, while "/" or a trailing '/' gives an empty level at the end.
std::vector<std::string> levelsOf(const std::string& path) {
  std::vector<std::string> levels;
  for (std::size_t start = 1; start <= path.size();) {
    // For the last level find returns npos, the largest value of its type, and min turns that into
    // the path's length. The start of the next round then lies behind the end and stops the loop.
    const std::size_t end = std::min(path.find('/', start), path.size());
    levels.push_back(path.substr(start, end - start));
    start = end + 1;
  }
  return levels;
}

// Whether every numbered level of the path is channel 0.
bool isBaseChannel(const std::string& path) {
  for (const std::string& level : levelsOf(path)) {
    // Only a level made up of digits counts as a channel, so a name like "ch12" is passed over.
    // "/demods/0/sample" is a base channel and "/demods/3/sample" is not. The comparison is by
    // text, so "00" does not count as channel 0, and neither does an empty level, for which all_of
    // holds as well.
    if (std::all_of(level.begin(), level.end(), ::isdigit) && level != "0") {
      return false;
    }
  }
  return true;
}

// Turns a row's pattern into the path of one channel: "demods/#/rate" with channel 3 becomes
// "demods/3/rate". Only the first '#' is replaced, so a pattern can have one numbered level that
// varies.
std::string channelPath(const std::string& pattern, int channel) {
  std::string path = pattern;
  const std::size_t at = path.find('#');
  // Rows with a single node have no '#' and come back unchanged. Without the test, replace would
  // throw std::out_of_range for npos.
  if (at != std::string::npos) {
    path.replace(at, 1, std::to_string(channel));
  }
  return path;
}

// The kind decides which alternative of NodeValue the node starts with. Number texts that cannot
// be read make stoll or stod throw, so a faulty row shows when the tree is built and not when the
// node is first used.
NodeValue initialValue(NodeKind kind, const std::string& text) {
  switch (kind) {
    case NodeKind::integer:
    case NodeKind::time:
      // Time nodes share this case and are stored as integers. stoll stops at the first character
      // that does not fit, so "2.4e9" would give 2 here; an integer row has to spell out its
      // digits.
      return std::int64_t{std::stoll(text)};
    case NodeKind::real:
      return std::stod(text);
    case NodeKind::complex:
      // The text is the real part alone: the "1" of qas/0/rotations/# becomes 1 + 0i, a rotation
      // by nothing.
      return std::complex<double>(std::stod(text), 0.0);
    case NodeKind::vector:
      // The text is ignored; a vector node starts without elements, with double as its element
      // type.
      return VectorValue{QV_VECTOR_ELEMENT_TYPE_DOUBLE, {}};
    default:
      // Text nodes keep the text as it is. Stream kinds also end here and take their row's text,
      // which is empty in the tables above, as a string value.
      return text;
  }
}

// Gives differently typed forms of a path the same spelling, so that they can be compared as
// strings: " Demods/0/ " becomes "/demods/0". Blanks are trimmed first, since they would otherwise
// hide a slash at either end from the steps below.
std::string normalizeExpression(std::string expression) {
  boost::algorithm::trim(expression);
  boost::algorithm::to_lower(expression);
  // The test for empty must come first, because front() is undefined on an empty string. An empty
  // expression becomes "/".
  if (expression.empty() || expression.front() != '/') {
    expression.insert(expression.begin(), '/');
  }
  // Removes repeated slashes at the end too, but keeps the last remaining character, so "//" ends
  // as "/" and never as an empty string.
  while (expression.size() > 1 && expression.back() == '/') {
    expression.pop_back();
  }
  return expression;
}

}  // namespace qvn::simserver
