"""Parsers of the ZView and SXM layouts that know nothing of the writers: a
ZView file is header lines up to "End Comments" and then rows of nine
tab-separated numbers; an SXM file is ":KEY:" lines up to ":SCANIT_END:", the
bytes 0x1A 0x04, and per channel of DATA_INFO a forward and a backward image
of big-endian float32 values."""

import io

import numpy as np


def zview_blocks(path):
    """Every header block of a ZView file with the rows that follow it."""
    lines = open(path, "rb").read().decode().split("\n")
    assert lines[-1] == ""
    blocks = []
    i = 0
    while i < len(lines) - 1:
        end = next(j for j in range(i, len(lines)) if lines[j].rstrip("\r") == "End Comments")
        header = lines[i:end + 1]
        rows = []
        i = end + 1
        while i < len(lines) - 1 and lines[i][:1] not in ("Z", ""):
            rows.append(lines[i])
            i += 1
        table = np.loadtxt(io.StringIO("\n".join(rows)), delimiter="\t", ndmin=2)
        assert table.shape[1] == 9
        blocks.append((header, table))
    return blocks


def read_sxm(path):
    data = open(path, "rb").read()
    end = data.index(b":SCANIT_END:\n") + len(b":SCANIT_END:\n")
    assert data[end:end + 2] == b"\x1a\x04"
    header = {}
    key = None
    for line in data[:end].decode().split("\n")[:-1]:
        if line.startswith(":") and line.endswith(":") and len(line) > 1:
            key = line[1:-1]
            header[key] = []
        else:
            header[key].append(line)
    columns, rows = (int(v) for v in header["SCAN_PIXELS"][0].split("\t"))
    info = header["DATA_INFO"]
    assert info[0] == "Channel\tName\tUnit\tDirection\tCalibration\tOffset"
    assert info[-1] == ""
    channels = [line.split("\t") for line in info[1:-1]]
    body = data[end + 2:]
    assert len(body) == len(channels) * 2 * columns * rows * 4
    images = np.frombuffer(body, dtype=">f4").reshape(len(channels), 2, columns * rows)
    return header, channels, images
