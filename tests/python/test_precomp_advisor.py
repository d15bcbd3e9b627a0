"""The precompensation advisor made through qvn.core against the simulated server: a fresh
module's step, the device's sample clock and an AWG wave written by the test."""

import numpy as np
import pytest

import qvn.core as core
from simserver_process import start_server, stop_server, wait_for


@pytest.fixture(scope="module")
def port():
    process, port = start_server("--devices", "dev8001:NORAX8")
    yield port
    stop_server(process)


def wave(module, name):
    return module.get("wave/output/" + name, flat=True)["/wave/output/" + name][0]


def test_fresh_module_publishes_a_step_and_follows_the_device(port):
    daq = core.qvDAQServer("127.0.0.1", port, 6)
    module = daq.precompensationAdvisor()
    assert isinstance(module, core.PrecompensationAdvisorModule)
    initial = wave(module, "initialwave")
    assert len(initial["x"]) == 1500
    assert initial["grid"][0] == pytest.approx(-96 / 2.4e9, rel=1e-12)
    assert list(initial["x"][96:98]) == [0.0, 1.0]
    assert np.array_equal(wave(module, "backwardwave")["x"], initial["x"])
    assert module.getDouble("latency/value") == 0.0

    module.set("device", "dev8001")
    daq.setDouble("/dev8001/system/clocks/sampleclock/freq", 2.0e9)
    assert wait_for(lambda: module.getDouble("samplingfreq") == 2.0e9)
    # The rate is published before the waves are computed anew for it.
    assert wait_for(lambda: wave(module, "initialwave")["grid"][0] == pytest.approx(-96 / 2.0e9, rel=1e-12))
    module.clear()


def test_awg_wave_of_two_channels_is_the_initial_wave(port):
    daq = core.qvDAQServer("127.0.0.1", port, 6)
    module = daq.precompensationAdvisor()
    daq.setDouble("/dev8001/system/clocks/sampleclock/freq", 2.4e9)
    # Two channels and a marker word per frame; awgindex 5 reads core 2's second channel.
    frames = np.zeros((250, 3), dtype=np.int16)
    frames[:, 0] = 1000
    frames[:, 1] = np.arange(250) * 10
    frames[:, 2] = 7
    daq.setVector("/dev8001/awgs/2/waveform/waves/0", frames.reshape(-1).view(np.uint16))
    daq.setVector("/dev8001/awgs/2/waveform/descriptors",
                  '{"waveforms": [{"channels": "2", "length": "250", "marker_bits": "1;0"}]}')
    module.set("device", "dev8001")
    module.set("wave/input/awgindex", 5)
    module.set("wave/input/source", "nodes")
    assert wait_for(lambda: len(wave(module, "initialwave")["x"]) == 250)
    assert np.allclose(wave(module, "initialwave")["x"], np.arange(250) * 10 / 32767.0, rtol=0, atol=1e-15)
    assert module.getInt("wave/input/length") == 250
    module.clear()


INTEGER_DTYPES = [np.int8, np.int16, np.int32, np.int64, np.uint8, np.uint16, np.uint32, np.uint64]


@pytest.mark.parametrize("dtype", INTEGER_DTYPES)
def test_integer_arrays_set_a_vector_parameter_to_their_values(port, dtype):
    # Guards against signed elements taken for the unsigned ones of their width: [-1, 0, 1] read
    # back as [1.8447e19, 0, 1].
    daq = core.qvDAQServer("127.0.0.1", port, 6)
    module = daq.precompensationAdvisor()
    info = np.iinfo(dtype)
    sent = np.array([info.min, -100 if info.min < 0 else 200, 0, 1, info.max], dtype=dtype)
    expected = [float(v) for v in sent.tolist()]

    def held():
        value = module.get("wave/input/inputvector", flat=True)["/wave/input/inputvector"][0]
        return value["vector"].tolist()

    for set_call in (lambda: module.set("wave/input/inputvector", sent),
                     lambda: module.set([("wave/input/inputvector", sent[::-1].copy())])):
        set_call()
        assert wait_for(lambda: held() in (expected, expected[::-1])), held()
        expected = expected[::-1]
    module.clear()
