"""The built-in module parameter descriptions, read with xml.etree and
compared with the lists of leaves and options they must hold; their JSON
listings parsed with json."""

import json
import os
import subprocess
import xml.etree.ElementTree as ET

import pytest

SOURCE = os.path.join(os.environ.get("QVN_SOURCE_DIR", ""), "src", "modules", "framework",
                      "data", "module_node_props.xml")
TOOL = os.path.join(os.environ.get("QVN_BUILD_DIR", ""), "tests", "tools",
                    "qvn_module_descriptions")

IDX = "([0-9]+)/"
LEAVES = {
    "common": "save/save save/directory save/filename save/fileformat save/csvseparator "
              "save/csvlocale save/saveonread",
    "multiDeviceSyncModule": "devices group message phasesync recover start status",
    "awgModule": "awg/enable compiler/start compiler/sourcefile compiler/sourcestring "
                 "compiler/upload compiler/waveforms compiler/status compiler/statusstring "
                 "elf/upload elf/file elf/status elf/checksum mds/enable mds/group device index "
                 "sequencertype directory progress",
    "deviceSettings": "device path filename command throwonerror errortext finished",
    "impedanceModule": "directory calibrate device step mode status loads/0/r loads/1/r "
                       "loads/2/r loads/3/r loads/0/c loads/1/c loads/2/c loads/3/c freq/start "
                       "freq/stop freq/samplecount highimpedanceload openstep expectedstatus "
                       "message comment validation precision todevice progress filename path "
                       "save load",
    "pidAdvisor": "calculate response todevice pid/p pid/i pid/d pid/dlimittimeconstant "
                  "pid/autobw pid/autolimit pid/mode pid/rate pid/targetbw pid/type "
                  "demod/harmonic demod/order demod/timeconstant display/freqstart "
                  "display/freqstop display/timestart display/timestop dut/bw dut/damping "
                  "dut/delay dut/fcenter dut/gain dut/q dut/source advancedmode auto device index "
                  "targetbw tf/closedloop tf/input tf/output tune tuner/mode tuner/averagetime "
                  "bode bw impulse pm pmfreq progress stable step targetfail",
    "scopeModule": "averager/restart averager/weight averager/resamplingmode fft/power "
                   "fft/spectraldensity fft/window clearhistory externalscaling historylength "
                   "lastreplace mode error records",
    "sweep": "device gridnode awgcontrol start stop samplecount endless remainingtime "
             "averaging/sample averaging/tc averaging/time settling/time settling/inaccuracy "
             "settling/tc bandwidthcontrol bandwidthoverlap bandwidth order maxbandwidth "
             "omegasuppression loopcount phaseunwrap sincfilter filtermode scan xmapping "
             "historylength clearhistory",
    "dataAcquisitionModule": "clearhistory duration findlevel forcetrigger "
                             "spectrum/autobandwidth eventcount/mode fft/absolute fft/window "
                             "grid/cols grid/direction grid/mode grid/overwrite grid/repetitions "
                             "grid/rowrepetition grid/rows grid/waterfall holdoff/count "
                             "holdoff/time pulse/max pulse/min spectrum/enable "
                             "spectrum/frequencyspan spectrum/overlapped awgcontrol bandwidth "
                             "bitmask bits count delay device edge enable endless flags "
                             "historylength hysteresis level preview refreshrate triggernode type "
                             "buffercount buffersize triggered",
    "precompensationAdvisor": "samplingfreq device bounces/([0-9]+)/enable "
                              "bounces/([0-9]+)/amplitude bounces/([0-9]+)/delay "
                              "exponentials/([0-9]+)/enable exponentials/([0-9]+)/amplitude "
                              "exponentials/([0-9]+)/timeconstant highpass/([0-9]+)/enable "
                              "highpass/([0-9]+)/timeconstant fir/enable fir/coefficients "
                              "latency/enable latency/value wave/input/length wave/input/source "
                              "wave/input/awgindex wave/input/waveindex wave/input/inputvector "
                              "wave/input/delay wave/input/gain wave/input/offset "
                              "wave/input/samplingfreq wave/input/statusstring "
                              "wave/output/initialwave wave/output/forwardwave "
                              "wave/output/backwardwave",
    "quantumAnalyzerModule": "clearhistory historylength rotation scalingi scalingq shifti shiftq",
    "trigger": "device buffersize flags endless forcetrigger historylength clearhistory "
               "triggered awgcontrol " + " ".join(IDX + leaf for leaf in (
                   "eventcount/mode holdoff/count holdoff/time pulse/max pulse/min grid/mode "
                   "grid/repetitions grid/operation grid/cols grid/rows grid/direction bandwidth "
                   "bitmask bits count delay duration edge findlevel level hysteresis retrigger "
                   "triggernode type path source hwtrigsource").split()),
    "zoomFFT": "device absolute bit endless loopcount mode overlap window settling/time "
               "settling/tc",
}

WINDOWS = "0 rectangular, 1 hann, 2 hamming, 3 blackman_harris, 16 exponential, 17 cos, " \
          "18 cos_squared"
STATUS = "-1, 0, 1, 2"
EVENTCOUNT = "0 every_sample, 1 incrementing_counter"
OPTIONS = {
    "common/save/fileformat": "0 mat, 1 csv, 2 zview, 3 sxm, 4 hdf5",
    "awgModule/sequencertype": "0 auto-detect, 1 qa, 2 sg",
    "impedanceModule/step": "0 first_load, 1 second_load, 2 third_load, 3 fourth_load",
    "impedanceModule/mode": "0 none, 1 short, 2 open, 3 short_open, 4 load, 5 short_load, "
                            "6 open_load, 7 short_open_load, 8 load_load_load",
    "impedanceModule/precision": "0 standard, 1 high",
    "pidAdvisor/dut/source": "1 low_pass_1st_order, 2 low_pass_2nd_order, 3 resonator_frequency, "
                             "4 internal_pll, 5 vco, 6 resonator_amplitude",
    "scopeModule/averager/resamplingmode": "0 linear, 1 pchip",
    "scopeModule/fft/window": WINDOWS,
    "dataAcquisitionModule/fft/window": WINDOWS,
    "zoomFFT/window": WINDOWS,
    "scopeModule/mode": "0 passthrough, 1 exp_moving_average, 2, 3 fft",
    "sweep/bandwidthcontrol": "0 manual, 1 fixed, 2 auto",
    "sweep/filtermode": "0 application, 1 advanced",
    "sweep/scan": "0 sequential, 1 binary, 2 bidirectional, 3 reverse",
    "sweep/xmapping": "0 linear, 1 log",
    "dataAcquisitionModule/eventcount/mode": EVENTCOUNT,
    "trigger/([0-9]+)/eventcount/mode": EVENTCOUNT,
    "dataAcquisitionModule/grid/direction": "0 forward, 1 reverse, 2 bidirectional",
    "dataAcquisitionModule/grid/mode": "1 nearest, 2 linear, 4",
    "dataAcquisitionModule/edge": "1 rising, 2 falling, 3 both",
    "dataAcquisitionModule/type": "0 continuous, 1 analog_edge_trigger, 2 digital_trigger, "
                                  "3 analog_pulse_trigger, 4 analog_tracking_trigger, "
                                  "5 change_trigger, 6 hardware_trigger, "
                                  "7 pulse_tracking_trigger, 8 event_count_trigger",
    "precompensationAdvisor/wave/input/source": "0 step, 1 impulse, 2 nodes, 3 manual",
    "zoomFFT/mode": "0 complex, 1 amplitude, 2 phase, 3 frequency, 4 phase_derivative",
    "multiDeviceSyncModule/status": STATUS,
    "awgModule/compiler/status": STATUS,
    "awgModule/elf/status": STATUS,
}


def expected_options():
    """Rule name -> [(value, keyword or None)] in the Part's order."""
    out = {}
    for rule, text in OPTIONS.items():
        pairs = []
        for item in text.split(", "):
            parts = item.split(" ")
            pairs.append((int(parts[0]), parts[1] if len(parts) > 1 else None))
        out[rule] = pairs
    return out


@pytest.fixture(scope="module")
def root():
    with open(SOURCE, "rb") as f:
        raw = f.read()
    raw.decode("utf-8")
    return ET.fromstring(raw)


def leaf_rules(element):
    return [e for e in element.iter("leafRule")]


def test_document_holds_the_listed_branches_leaves_and_options(root):
    assert root.tag == "nodeProps"
    default = root.find("defaultNodeRule")
    assert default.get("match") == ".*"
    assert default.find("desc").text == "[empty]"
    assert default.find("unit").get("unit") == "false"

    branches = root.findall("branchRule")
    assert [b.get("match") for b in branches] == list(LEAVES)
    for branch in branches:
        name = branch.get("match")
        # Nesting by prefix groups the leaves; the set is what counts.
        assert sorted(leaf.get("match") for leaf in leaf_rules(branch)) == \
            sorted(name + "/" + leaf for leaf in LEAVES[name].split()), name
    assert len(leaf_rules(root)) == 282
    # One branch rule per path prefix of the leaves (13 top-level ones).
    assert len(list(root.iter("branchRule"))) == 57

    found = {}
    for leaf in leaf_rules(root):
        assert leaf.find("desc").text, leaf.get("match")
        unit = leaf.find("unit")
        assert unit.get("unit") in ("true", "false")
        assert (unit.get("unit") == "true") == bool(unit.text)
        options = leaf.findall("option")
        if options:
            found[leaf.get("match")] = [(int(o.get("value")), o.find("desc").get("keyword"))
                                        for o in options]
            assert all(o.find("desc").text for o in options)
    assert found == expected_options()
    assert sum(len(v) for v in found.values()) == 110


def run_tool(lines):
    done = subprocess.run([TOOL], input="\n".join(lines) + "\n", capture_output=True, text=True,
                          check=True, timeout=120)
    return done.stdout


def test_every_branch_lists_as_json(root):
    for name, leaves in LEAVES.items():
        params = ["/" + leaf.replace("([0-9]+)", "0") for leaf in leaves.split()]
        module = "sweep" if name == "common" else name
        out = run_tool(["json %s %s" % (module, " ".join(params))])
        listing = json.loads(out.rsplit("--", 1)[0])
        assert sorted(listing) == sorted(params), name
        for param, node in listing.items():
            assert list(node)[:5] == ["Node", "Description", "Properties", "Unit", "Type"]
            assert node["Description"] != "[empty]", param


# Units that the modules' parameter texts give; in the modules marked whole,
# every other parameter has none ("None" in the listing).
SECONDS, HZ = "Seconds", "Hz"
UNITS = {
    "sweep": (True, {"gridnode": "Node", "start": "Many", "stop": "Many",
                     "remainingtime": SECONDS, "averaging/time": SECONDS,
                     "settling/time": SECONDS, "averaging/sample": "Samples",
                     "averaging/tc": "TC", "settling/tc": "TC", "bandwidth": HZ,
                     "maxbandwidth": HZ, "omegasuppression": "dB"}),
    "trigger": (True, {"0/holdoff/time": SECONDS, "0/delay": SECONDS, "0/duration": SECONDS,
                       "0/bandwidth": HZ, "0/level": "Many", "0/hysteresis": "Many"}),
    "precompensationAdvisor": (False, {"exponentials/0/timeconstant": SECONDS,
                                       "highpass/0/timeconstant": SECONDS,
                                       "wave/input/delay": SECONDS, "samplingfreq": HZ,
                                       "wave/input/samplingfreq": HZ,
                                       "wave/input/offset": "V"}),
}
UNIT_TEXTS = {"Seconds", "Hz", "Many", "Ohm", "F", "TC", "V", "deg", "dB", "Samples", "Node",
              "Output Unit / Input Unit", "Output Unit / (Input Unit . s)",
              "(Output Unit . s) / Input Unit", "Depends on Input, Output, and DUT model"}


def test_parameters_list_the_units_of_their_module(root):
    assert {leaf.find("unit").text for leaf in leaf_rules(root)} - {None} == UNIT_TEXTS
    for module, (whole, units) in UNITS.items():
        params = ["/" + leaf.replace("([0-9]+)", "0") for leaf in LEAVES[module].split()]
        listing = json.loads(run_tool(["json %s %s" % (module, " ".join(params))])
                             .rsplit("--", 1)[0])
        found = {param[1:]: node["Unit"] for param, node in listing.items()}
        for param, unit in units.items():
            assert found[param] == unit, (module, param)
        if whole:
            assert {p: u for p, u in found.items() if u != "None"} == units, module


def test_every_keyword_resolves_through_module_name_and_common():
    queries = []
    expected = []
    for rule, pairs in expected_options().items():
        module, path = rule.split("/", 1)
        if module == "common":
            module = "dataAcquisitionModule"
        path = path.replace("([0-9]+)", "3")
        for value, keyword in pairs:
            if keyword:
                queries.append("keyword %s %s %s" % (module, path, keyword))
                expected.append(str(value))
    queries.append("keyword sweep scan sideways")
    expected.append("none")
    assert run_tool(queries).split() == expected
