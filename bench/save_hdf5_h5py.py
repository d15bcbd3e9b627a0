"""Saving node data as HDF5 against h5py writing the same columns, measured in
the same run: bench_save_hdf5 (bench/save_hdf5.cpp) saves a streamed node of
1,000,000 demodulator samples and one of 100 two-channel scope shots of 16,384
int16 samples per channel; here h5py writes datasets of the same names, types
and lengths with the same chunking (chunks=(min(max(n, 100), 100000),),
maxshape=(None,)).

Run after a build: QVN_BUILD_DIR=build /usr/bin/python3 bench/save_hdf5_h5py.py
The two sides take turns, one save each, as bench/save_turns.py describes; the
line before last is the ratio of the wall-time medians (h5py / qvn), the last line
its inverse, qvn's time as a share of h5py's (qvn / h5py)."""

import h5py
import numpy as np

from save_turns import compare

SAMPLES = 1_000_000
SHOTS = 100
SCOPE_SAMPLES = 16384


def demodulator():
    rng = np.random.default_rng(1)
    columns = {"timestamp": 1000 + 8 * np.arange(SAMPLES, dtype=np.uint64),
               "dio": np.arange(SAMPLES, dtype=np.uint64),
               "trigger": np.zeros(SAMPLES, np.uint64)}
    for name in ("x", "y", "frequency", "phase", "auxin0", "auxin1"):
        columns[name] = rng.normal(size=SAMPLES)
    return columns


def scope():
    rng = np.random.default_rng(2)
    columns = {"wave": rng.integers(-32768, 32768, size=SHOTS * 2 * SCOPE_SAMPLES, dtype=np.int16)}
    for name in ("timestamp", "firstsampletimestamp", "triggertimestamp", "totalsamples"):
        columns[name] = np.arange(SHOTS, dtype=np.uint64)
    for name in ("dt", "centerfrequency"):
        columns[name] = np.full(SHOTS, np.nan)
    columns["channeloffset"] = np.full(4 * SHOTS, np.nan)
    columns["channelscaling"] = np.full(4 * SHOTS, np.nan, np.float32)
    for name in ("enabledchannels", "sequencenumber", "segmentnumber", "totalsegments",
                 "blocknumber", "samplecount"):
        columns[name] = np.full(SHOTS, 2, np.uint32)
    for name in ("channelenable", "channelinput", "channelbwlimit", "channelmath"):
        columns[name] = np.zeros(4 * SHOTS, np.uint8)
    for name in ("triggerenable", "triggerinput", "datatransfermode", "blockmarker", "flags",
                 "sampleformat"):
        columns[name] = np.zeros(SHOTS, np.uint8)
    return columns


def write(path, group_path, columns):
    with h5py.File(path, "w") as f:
        group = f.create_group(group_path)
        for name in sorted(columns):
            values = columns[name]
            chunk = min(max(len(values), 100), 100000)
            group.create_dataset(name, data=values, chunks=(chunk,), maxshape=(None,))
        group.attrs["nodetype"] = "CoreDemodSample"
        group.attrs["timebase"] = 1 / 210e6
        for key in ("Orvion HDF5 Version", "Orvion Release", "Orvion Version", "author",
                    "devicetype", "file creation date", "module"):
            f.attrs[key] = "text"


def main():
    compare("bench_save_hdf5",
            {"saveDemodulator": ("demodulator", ("/000/dev1/demods/0/sample", demodulator())),
             "saveScope": ("scope", ("/000/dev1/scopes/0/wave", scope()))},
            lambda path, data: write(path, *data), ".h5", "h5py", "h5py")


if __name__ == "__main__":
    main()
