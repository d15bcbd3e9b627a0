"""Builds the Python package qvn with the project's own CMake build.

QVN_BUILD_DIR names a CMake build folder to build in (and reuse); without it
the build goes to build-pip/ beside this file. The package carries its core,
libqvn.so, and the simulated data server, which the command qvn-simserver runs.
"""

import os
import pathlib
import re
import shutil
import subprocess
import sys

from setuptools import Extension, setup
from setuptools.command.build_ext import build_ext
from setuptools.command.build_py import build_py

ROOT = pathlib.Path(__file__).resolve().parent


def project_version():
    text = (ROOT / "CMakeLists.txt").read_text(encoding="utf-8")
    return re.search(r"project\(qvn VERSION ([0-9.]+)", text).group(1)


def cmake_build_dir():
    return pathlib.Path(os.environ.get("QVN_BUILD_DIR") or ROOT / "build-pip").resolve()


class FreshBuild(build_py):
    def run(self):
        # The wheel takes everything in the build folder, also what the build
        # of an older tree left there.
        shutil.rmtree(self.build_lib, ignore_errors=True)
        super().run()


class CMakeBuild(build_ext):
    def build_extension(self, ext):
        build = cmake_build_dir()
        if not (build / "CMakeCache.txt").exists():
            subprocess.run(["cmake", "-S", str(ROOT), "-B", str(build), "-G", "Ninja",
                            "-DCMAKE_BUILD_TYPE=Release", "-DQVN_BUILD_BENCHMARKS=OFF",
                            f"-DPython3_EXECUTABLE={os.path.realpath(sys.executable)}"],
                           check=True)
        subprocess.run(["cmake", "--build", str(build), "--target", "qvn_python_core", "qvn-simserver"],
                       check=True)
        stage = pathlib.Path(self.build_temp).resolve() / "stage"
        shutil.rmtree(stage, ignore_errors=True)
        for component in ("python", "python-bundle"):
            subprocess.run(["cmake", "--install", str(build), "--component", component,
                            "--prefix", str(stage)], check=True)
        package = next(stage.rglob("qvn/__init__.py")).parent
        target = pathlib.Path(self.get_ext_fullpath(ext.name)).parent
        target.mkdir(parents=True, exist_ok=True)
        for item in package.iterdir():
            if item.is_dir():
                shutil.copytree(item, target / item.name, dirs_exist_ok=True)
            else:
                shutil.copy2(item, target / item.name)


setup(
    version=project_version(),
    ext_modules=[Extension("qvn.core", sources=[])],
    cmdclass={"build_py": FreshBuild, "build_ext": CMakeBuild},
    options={"build": {"build_base": str(cmake_build_dir() / "setuptools")}},
)
