"""Grid resampling against NumPy.

qvn_grid_resample_probe (tests/nodedata/grid_resample_probe.cc) resamples
irregular samples onto a grid row; here the same row is computed with
numpy.interp (linear) and with numpy searches (nearest: the later sample only
when the grid point lies past half the gap). The samples are sparser than the
grid and their gaps stay below twice the narrowest, so every grid point from
the first sample up to, not including, the last one gets a value and no other
point does."""

import os
import subprocess

import numpy as np
import pytest

LINEAR, NEAREST = 2, 0


def probe(start, step, columns, mode, chunks):
    build_dir = os.environ.get("QVN_BUILD_DIR")
    assert build_dir, "QVN_BUILD_DIR must name the build folder"
    program = os.path.join(build_dir, "tests", "nodedata", "qvn_grid_resample_probe")
    lines = [f"{start} {step} {columns} {mode}"]
    for i, chunk in enumerate(chunks):
        if i:
            lines.append("chunk")
        lines += [f"{t} {v!r}" for t, v in chunk]
    output = subprocess.run(
        [program], input="\n".join(lines) + "\n", check=True, capture_output=True, text=True
    ).stdout
    rows = [line.split() for line in output.splitlines()]
    counts = np.array([int(r[0]) for r in rows])
    stamps = [int(r[1]) for r in rows]
    values = np.array([float(r[2]) for r in rows])
    return counts, stamps, values


def scenario(seed):
    rng = np.random.default_rng(seed)
    step = int(rng.integers(3, 400))
    narrowest = step + int(rng.integers(1, 3 * step))
    count = int(rng.integers(3, 60))
    gaps = rng.integers(narrowest, (19 * narrowest) // 10, size=count - 1)
    first = int(rng.integers(0, 10**12))
    times = np.concatenate(([first], first + np.cumsum(gaps))).astype(np.int64)
    values = rng.normal(scale=10.0, size=count)
    span = int(times[-1] - times[0])
    start = first - int(rng.integers(0, 3 * step)) + int(rng.integers(0, span // 2 + 1))
    columns = int(rng.integers(1, 2 * span // step + 4))
    cuts = sorted(rng.choice(np.arange(1, count), size=int(rng.integers(0, 3)), replace=False))
    pairs = list(zip(times.tolist(), values.tolist()))
    chunks = [pairs[a:b] for a, b in zip([0] + cuts, cuts + [count])]
    return step, times, values, start, columns, chunks


def nearest_reference(times, values, grid):
    earlier = np.searchsorted(times, grid, side="right") - 1
    later = earlier + 1
    offset = grid - times[earlier]
    span = times[later] - times[earlier]
    return np.where(offset > span // 2, values[later], values[earlier])


@pytest.mark.parametrize("seed", range(40))
@pytest.mark.parametrize("mode", [LINEAR, NEAREST])
def test_resampled_row_matches_numpy(seed, mode):
    step, times, values, start, columns, chunks = scenario(seed)
    counts, stamps, produced = probe(start, step, columns, mode, chunks)

    grid = start + step * np.arange(columns, dtype=np.int64)
    inside = (grid >= times[0]) & (grid < times[-1])
    assert counts.tolist() == inside.astype(int).tolist()
    assert np.isnan(produced[~inside]).all()
    assert [s for s, keep in zip(stamps, inside) if keep] == grid[inside].tolist()
    if not inside.any():
        return
    if mode == LINEAR:
        expected = np.interp(grid[inside], times, values)
        np.testing.assert_allclose(produced[inside], expected, rtol=1e-12, atol=1e-12)
    else:
        expected = nearest_reference(times, values, grid[inside])
        assert produced[inside].tolist() == expected.tolist()
