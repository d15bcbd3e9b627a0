"""MAT files written by MATFile from node maps (qvn_mat_cases save, in
tests/tools/mat_cases.cpp), read back by SciPy and Octave."""

import os
import subprocess

import numpy as np
import pytest

from mat_readers import OCTAVE, load_scipy, octave_lines, scipy_lines

pytestmark = pytest.mark.skipif(OCTAVE is None, reason="octave-cli is not installed")

HEADER = b"MATLAB 5.0 MAT-file, Created by doRUDI" + b" " * 86 + b"\x00\x01IM"
COMPLEX_PLACES = ("dev12[0].complex[0].value|", "dev12[0].impedance[0].z|")


@pytest.fixture(scope="module")
def saved(tmp_path_factory):
    folder = tmp_path_factory.mktemp("mat_file")
    program = os.path.join(os.environ["QVN_BUILD_DIR"], "tests", "tools", "qvn_mat_cases")
    result = subprocess.run([program, "save", str(folder)], check=True, capture_output=True,
                            text=True)
    paths = [str(folder / "run_000" / ("run_%05d.mat" % n)) for n in range(3)]
    return paths, octave_lines(paths), result.stdout.splitlines()


def without_complex(lines):
    return [line for line in lines if not line.startswith(COMPLEX_PLACES)]


def test_every_file_starts_with_the_header(saved):
    paths, _, _ = saved
    for path in paths:
        with open(path, "rb") as f:
            assert f.read(128) == HEADER


@pytest.mark.filterwarnings("ignore:Casting complex values")
def test_node_map_reads_back_alike_in_both_readers(saved):
    paths, octave, _ = saved
    lines = octave[0]
    assert without_complex(scipy_lines(paths[0])) == without_complex(lines)
    # Natural order: dev9 before dev10, demods2 before demods10; a.b as a_b;
    # the node of /dev10/v beside the paths below it as field "value"; the
    # node that never received a sample is left out.
    assert lines[0] == "vars|dev9,dev10,dev11,dev12"
    assert "dev10|struct|1x1|a_b,demods,demods2,demods10,empty,none,v,wmb" in lines
    assert "dev10[0].v|struct|1x1|value,y" in lines
    assert "dev10[0].v[0].value[0].value|double|1x1|0000000000001c40" in lines
    # /dev10/demods/0/sample and /1/sample as demods(2).sample.
    assert "dev10[0].demods|struct|1x2|sample" in lines
    assert "dev10[0].demods[1].sample[0].x|double|1x3|0000000000000000000000000000f03f0000000000000040" in lines
    # Only the second path: the first element is an empty uint8.
    assert "dev11[0].demods[0].sample|uint8|0x0|" in lines
    for empty in ("empty", "none", "wmb"):
        assert "dev10[0].%s|uint8|0x0|" % empty in lines
    assert ("dev12|struct|1x1|advisor,asyncreply,aux,bytes,complex,counter,dio,impedance,integer,"
            "pwa,scope,spectrum,string,sweeper,treechange,trigger,vector") in lines
    assert "dev12[0].string[0].value{0}|uint8|1x3|c2b556" in lines


def test_complex_values_keep_both_parts(saved):
    paths, octave, _ = saved
    dev12 = dict(load_scipy(paths[0], mat_dtype=False))["dev12"][0, 0]
    assert dev12["complex"][0, 0]["value"].tolist() == [[1 - 1j]]
    assert dev12["impedance"][0, 0]["z"].tolist() == [[2 + 3j]]
    assert "dev12[0].complex[0].value|double complex|1x1|000000000000f03f|000000000000f0bf" in octave[0]


def test_nodes_not_written_as_they_are_are_named_in_warnings(saved):
    _, _, warnings = saved
    assert warnings == [
        "Node '/dev10/never' is not saved: it never received a sample.",
        "Node '/dev10/wmb' is saved as an empty matrix: its vector type has no MAT layout.",
    ]


def test_a_root_of_several_cells_is_one_variable_named_root(saved):
    paths, octave, _ = saved
    for lines in (octave[1], scipy_lines(paths[1])):
        assert lines[0] == "vars|root"
        assert lines[1] == "root|struct|1x4|x"
        assert "root[0].x|uint8|0x0|" in lines
        assert "root[3].x[0].value|double|1x1|0000000000000840" in lines


def test_an_empty_request_writes_the_header_alone(saved):
    paths, octave, _ = saved
    assert os.path.getsize(paths[2]) == 128
    assert octave[2] == ["vars|"]
    assert load_scipy(paths[2]) == []
