#!/usr/bin/python3
"""Draws a sweep that qvn-demo saved: amplitude and phase against frequency,
the resonance it finds marked.

usage: plot_sweep.py FOLDER
Reads the HDF5 file below FOLDER and writes FOLDER/sweep.png; prints the
picture's path."""

import pathlib
import sys

import h5py
import matplotlib

matplotlib.use("Agg")
import matplotlib.pyplot as plt  # noqa: E402  (the back end is chosen first)
import numpy as np  # noqa: E402


def find_sweep(path):
    """The frequency, amplitude and phase of the first swept node in the file."""
    found = []

    def visit(name, item):
        if isinstance(item, h5py.Group) and not found and \
                all(key in item for key in ("frequency", "r", "phase")):
            # The node's path follows the group of its chunk.
            found.append((name.split("/", 1)[-1], np.ravel(item["frequency"][()]), np.ravel(item["r"][()]),
                          np.ravel(item["phase"][()])))

    with h5py.File(path, "r") as f:
        f.visititems(visit)
    if not found:
        raise SystemExit(f"plot_sweep: '{path}' holds no sweep with frequency, r and phase")
    return found[0]


def resonance(frequency, r):
    """The centre: near the peak 1/r^2 is a parabola in the frequency."""
    top = int(np.argmax(r))
    if 0 < top < len(r) - 1:
        near = slice(top - 1, top + 2)
        a, b, _ = np.polyfit(frequency[near], 1 / r[near] ** 2, 2)
        if a > 0:
            return -b / (2 * a)
    return frequency[top]


def main():
    if len(sys.argv) != 2:
        raise SystemExit("usage: plot_sweep.py FOLDER")
    folder = pathlib.Path(sys.argv[1])
    files = sorted(folder.rglob("*.h5"))
    if not files:
        raise SystemExit(f"plot_sweep: no HDF5 file below '{folder}'")
    node, frequency, r, phase = find_sweep(files[-1])
    centre = resonance(frequency, r)

    figure, (top, bottom) = plt.subplots(2, 1, sharex=True, figsize=(8, 6))
    top.plot(frequency, r, ".-")
    top.set_ylabel("amplitude (V)")
    top.set_title(f"/{node}: resonance at {centre:.1f} Hz")
    bottom.plot(frequency, np.degrees(phase), ".-", color="tab:orange")
    bottom.set_ylabel("phase (deg)")
    bottom.set_xlabel("frequency (Hz)")
    for axes in (top, bottom):
        axes.axvline(centre, color="gray", linestyle="--")
        axes.grid(True)
    figure.tight_layout()
    picture = folder / "sweep.png"
    figure.savefig(picture, dpi=100)
    print(f"drew the sweep into {picture}")


if __name__ == "__main__":
    main()
