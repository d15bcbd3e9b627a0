"""The script side of a save comparison that takes turns with a save benchmark
of this build (see bench/save_turns.hpp): the program, run as
`PROGRAM --steps FOLDER`, saves a node per line it reads; here the peer library
saves the same columns into a new file of the same folder in turn (qvn then
the peer, then the peer then qvn, ...), so that both see the same load of the
machine and follow each other equally often. What either side writes is
removed outside the timed region, and a first save of each side per node is not
timed. It prints the medians of both, wall and CPU time (qvn: of its whole
process, helper threads included; the peer: of its saving thread),
the ratio of the CPU-time medians, the ratio of the wall-time medians
(peer / qvn; above 1: qvn is faster) and, last, its inverse (qvn / peer)."""

import itertools
import os
import shutil
import statistics
import subprocess
import tempfile
import time

from benchmark_medians import print_comparison

REPETITIONS = 15


def _remove(path):
    if os.path.isdir(path):
        shutil.rmtree(path)
    else:
        os.remove(path)


def _timed_qvn(bench, node):
    """One save by the program: wall and CPU ms."""
    bench.stdin.write(node + "\n")
    bench.stdin.flush()
    line = bench.stdout.readline()
    if not line:
        raise RuntimeError("the benchmark program ended without saving '%s'" % node)
    wall, cpu, path = line.rstrip("\n").split(" ", 2)
    _remove(path)
    return int(wall) / 1e6, int(cpu) / 1e6


def _timed_peer(save, data, path):
    """One save by the peer into a new file: wall and CPU ms."""
    start, cpu = time.perf_counter(), time.thread_time()
    save(path, data)
    times = ((time.perf_counter() - start) * 1e3, (time.thread_time() - cpu) * 1e3)
    _remove(path)
    return times


def _medians(times):
    return tuple(statistics.median(t[k] for t in times) for k in (0, 1))


def compare(program, cases, save, suffix, peer, short):
    """Takes turns between bench/<program> --steps and `save(path, data)` of the peer.
    `cases` maps a benchmark name to (node name for the program, data for the peer);
    `suffix` ends the peer's file names; `peer` and `short` name it in the output."""
    path = os.path.join(os.environ.get("QVN_BUILD_DIR", "build"), "bench", program)
    ours, theirs = {}, {}
    with tempfile.TemporaryDirectory(prefix=program + "_") as folder:
        paths = (os.path.join(folder, "peer_%05d%s" % (k, suffix)) for k in itertools.count())
        with subprocess.Popen([path, "--steps", folder], stdin=subprocess.PIPE,
                              stdout=subprocess.PIPE, text=True) as bench:
            for name, (node, data) in cases.items():
                _timed_qvn(bench, node)
                _timed_peer(save, data, next(paths))
                ours[name], theirs[name] = [], []
                for k in range(REPETITIONS):
                    sides = [lambda: ours[name].append(_timed_qvn(bench, node)),
                             lambda: theirs[name].append(_timed_peer(save, data, next(paths)))]
                    for side in sides if k % 2 == 0 else reversed(sides):
                        side()
            bench.stdin.close()
        if bench.returncode != 0:
            raise RuntimeError("%s failed (%d)" % (program, bench.returncode))
    print_comparison({name: _medians(t) for name, t in ours.items()},
                     {name: _medians(t) for name, t in theirs.items()}, peer, short)
