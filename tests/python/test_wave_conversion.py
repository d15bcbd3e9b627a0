"""Scope shots, waves, WMB vectors and discovered devices converted to Python.

qvn_testnodes (tests/tools/testnodes_module.cpp) builds the records with the
node data model and converts them with the library's conversions."""

import os
import sys

import numpy as np
import pytest

sys.path.insert(0, os.path.join(os.environ.get("QVN_BUILD_DIR", "build"), "tests", "tools"))
import qvn_testnodes as tn  # noqa: E402

SCOPE_KEYS = ["wave", "timestamp", "triggertimestamp", "dt", "channelenable", "channelinput",
              "triggerenable", "triggerinput", "channelbwlimit", "channelmath", "channelscaling",
              "channeloffset", "sequencenumber", "segmentnumber", "blocknumber", "totalsamples",
              "datatransfermode", "blockmarker", "flags", "sampleformat"]

SAMPLES = {0: ("int16", "int16"), 1: ("int32", "int32"), 2: ("floats", "float32")}


def scope_shot(sampleformat, elements, **fields):
    kind, dtype = SAMPLES[sampleformat & 3] if sampleformat & 3 in SAMPLES else SAMPLES[0]
    store = np.arange(elements).astype(dtype)
    fields.setdefault("enabledchannels", 2)
    fields.setdefault("samplecount", 100)
    node = tn.scope_node(sampleformat=sampleformat, **{kind: store.tobytes()}, **fields)
    return node, store


@pytest.mark.parametrize("sampleformat, elements, shape, rows", [
    (0, 240, (2, 100), [(0, 100), (120, 220)]),
    (1, 240, (2, 100), [(0, 100), (120, 220)]),
    (2, 200, (2, 100), [(0, 100), (100, 200)]),
    (4, 200, (100, 2), None),
    (5, 201, (100, 2), None),
    (6, 200, (100, 2), None),
])
def test_scope_shot_layouts_and_sample_types(sampleformat, elements, shape, rows):
    node, store = scope_shot(sampleformat, elements)
    [shot] = node.convert()
    assert list(shot) == SCOPE_KEYS
    wave = shot["wave"]
    assert wave.shape == shape and wave.dtype == store.dtype
    if rows is None:
        np.testing.assert_array_equal(wave, store[:200].reshape(100, 2))
    else:
        for row, (start, end) in enumerate(rows):
            np.testing.assert_array_equal(wave[row], store[start:end])
    assert shot["sampleformat"] == sampleformat


def test_scope_shot_samples_per_channel_from_totalsamples_with_flag_bit_3():
    node, store = scope_shot(0, 120, samplecount=10, totalsamples=60, flags=8)
    [shot] = node.convert()
    assert shot["wave"].shape == (2, 60)
    np.testing.assert_array_equal(shot["wave"][1], store[60:120])


def test_scope_shot_channel_arrays_and_scalars():
    node, _ = scope_shot(0, 200, channelscaling=[0.5, 1, 2, 4], channeloffset=[1, 2, 3, 4],
                         channelenable=[1, 1, 0, 0], channelinput=[3, 8, 0, 255],
                         dt=2.5e-9, timestamp=2**63 + 1, triggerinput=9)
    [shot] = node.convert()
    assert shot["channelenable"].dtype == np.dtype("int8")
    assert list(shot["channelinput"]) == [3, 8, 0, -1]
    assert shot["channelscaling"].dtype == np.dtype("float32")
    assert shot["channeloffset"].dtype == np.dtype("float64")
    assert shot["timestamp"] == 2**63 + 1 and shot["dt"] == 2.5e-9 and shot["triggerinput"] == 9


def test_scope_shot_without_time_stamps_is_the_short_form():
    node, store = scope_shot(4, 50, timestamped=False, channelbwlimit=[1, 0, 0, 0],
                             channelinput=[2, 0, 0, 0], triggerinput=3, dt=1e-6)
    node.set_header(flags=0x8)
    [shot] = node.convert()
    assert list(shot) == ["header", "wave", "bwlimit", "dt", "scopechannel", "triggerchannel"]
    np.testing.assert_array_equal(shot["wave"], store)
    assert (shot["bwlimit"], shot["scopechannel"], shot["triggerchannel"]) == (1, 2, 3)


def test_scope_shot_of_unknown_format_has_no_wave_and_logs():
    node, _ = scope_shot(3, 200)
    log = tn.LogCapture()
    [shot] = node.convert()
    messages = log.messages()
    del log
    assert shot["wave"] is None and list(shot) == SCOPE_KEYS
    assert "Unknown scope sample format in PyData." in messages


@pytest.mark.parametrize("sampleformat, elements", [(0, 199), (4, 199), (1, 100)])
def test_scope_shot_with_short_store_is_refused(sampleformat, elements):
    node, _ = scope_shot(sampleformat, elements)
    with pytest.raises(Exception, match="'2' channels with '100' samples per channel needs '200'"):
        node.convert()


def test_pwa_wave_without_bins_and_with_bins():
    [empty] = tn.pwa_node(bins=[], frequency=1e3, harmonic=2).convert()
    assert list(empty) == ["binphase", "x", "y", "countbin", "timestamp", "samplecount",
                           "inputselect", "oscselect", "harmonic", "frequency", "type", "mode",
                           "overflow", "commensurable"]
    assert all(empty[k].shape == (0,) for k in ("binphase", "x", "y", "countbin"))
    assert empty["countbin"].dtype == np.dtype("uint32") and empty["harmonic"] == 2
    [wave] = tn.pwa_node(bins=[(0.1, 1.0, 2.0, 3), (0.2, 4.0, 5.0, 6)]).convert()
    np.testing.assert_array_equal(wave["y"], [2.0, 5.0])
    np.testing.assert_array_equal(wave["countbin"], [3, 6])


def test_sweeper_signals_in_name_order_doubles_then_integers():
    [wave] = tn.sweeper_node(doubles={"x": [1.0, 2.0], "frequency": [10.0, 20.0]},
                             integers={"settimestamp": [5, 2**64 - 1]}).convert()
    assert list(wave)[6:] == ["frequency", "x", "settimestamp"]
    assert wave["settimestamp"].dtype == np.dtype("uint64")
    assert wave["settimestamp"][1] == 2**64 - 1
    np.testing.assert_array_equal(wave["frequency"], [10.0, 20.0])


SCOPE_PROPERTIES = ["sampletimestamp", "dt", "scaling", "centerfreq", "triggertimestamp",
                    "inputselect", "averagecount", "segments", "totalsegments",
                    "firstsegmentindex", "missedtriggers"]


def test_wmb_scope_vectors_end_with_eleven_properties():
    vectors = tn.wmb_vector_node("scope", 5, np.arange(4.0).tobytes(), count=3,
                                 sampletimestamp=7, scaling=0.5).convert()
    assert len(vectors) == 3
    for vector in vectors:
        assert list(vector) == ["timestamp", "flags", "vector", "properties"]
        assert list(vector["properties"]) == SCOPE_PROPERTIES
        assert vector["properties"]["sampletimestamp"] == 7
        np.testing.assert_array_equal(vector["vector"], np.arange(4.0))


def test_wmb_demodulator_vector_is_scaled():
    pairs = np.array([[2, -4], [6, 8]], dtype="<i8")
    [vector] = tn.wmb_vector_node("demodulator", 3, pairs.tobytes(), scaling=0.25,
                                  abortconfig=True, triggersource=4).convert()
    assert list(vector["vector"]) == ["x", "y"]
    np.testing.assert_array_equal(vector["vector"]["x"], [0.5, 1.5])
    np.testing.assert_array_equal(vector["vector"]["y"], [-1.0, 2.0])
    assert list(vector["properties"]) == ["timestamp", "dt", "abortconfig", "triggersource",
                                          "triggerlength", "triggerindex", "triggertag", "scaling"]
    assert vector["properties"]["abortconfig"] is True


def test_wmb_result_logger_properties():
    [vector] = tn.wmb_vector_node("resultlogger", 8, bytes(32), scaling=2.0, centerfreq=1e6).convert()
    assert vector["properties"] == {"scaling": 2.0, "centerfreq": 1e6}
    assert vector["vector"].dtype == np.dtype("complex128") and vector["vector"].shape == (2,)


def test_discovered_device_with_two_options():
    result = tn.discovery(deviceid="DEV8", serverport=8004, discoverable=True,
                          interfaces=["1GbE"], options=["MF", "PID"], statusflags=2**32 - 1)
    assert list(result) == ["timestamp", "deviceid", "devicetype", "serveraddress", "serverport",
                            "apilevel", "serverversion", "minclientrev", "discoverable",
                            "interfaces", "connected", "available", "owner", "status",
                            "statusflags", "options", "firmwarerev", "minserverrev"]
    assert result["options"] == ["MF", "PID"] and result["interfaces"] == ["1GbE"]
    assert result["deviceid"] == "DEV8" and result["serverport"] == 8004
    assert result["discoverable"] is True and result["available"] is False
    assert result["statusflags"] == 2**32 - 1


@pytest.mark.parametrize("length, channel, channels", [(1000, 3, 2), (256, 1, 1)])
def test_scope_shots_polled_from_the_simulated_server(length, channel, channels):
    result = tn.poll_scope_shots(length, channel, 0.5)
    shots = result["dev2345"]["scopes"]["0"]["wave"]
    assert isinstance(shots, list) and shots
    for shot in shots:
        assert list(shot) == SCOPE_KEYS
        assert shot["sampleformat"] == 4
        assert shot["wave"].dtype == np.dtype("int16")
        assert shot["wave"].shape == (length, channels)
