#!/usr/bin/env bash
# Installs qvn into a fresh prefix and uses it as a new user would, from a
# folder outside the source and build trees: the C demo built with pkg-config
# and the C quick start built with find_package, against the installed
# simulated server, and the Python quick start from a virtual environment that
# the README's commands installed a copy of the source tree into, against the
# simulated server that pip installed there. The Python package runs on the
# installed libqvn.so wherever it comes from (the install, pip, the Debian
# packages, whose contents and dependencies are checked too), and pip's wheel
# holds the package qvn alone.
set -euo pipefail
source_dir=$(realpath "$1")
build_dir=$(realpath "$2")

work=$(mktemp -d)
server=""
pip_server=""
cleanup() {
  for process in $server $pip_server; do
    kill "$process" 2>/dev/null && wait "$process" 2>/dev/null
  done
  rm -rf "$work"
}
trap cleanup EXIT
prefix=$work/prefix
cmake --install "$build_dir" --prefix "$prefix" >/dev/null

# wait_port <file> <what>: the port a simulated server printed into the file.
wait_port() {
  for _ in $(seq 100); do
    [ -s "$1" ] && break
    sleep 0.1
  done
  head -n 1 "$1"
  [ -s "$1" ] || { echo "install test: $2 printed no port" >&2; exit 1; }
}

"$prefix/bin/qvn-simserver" --devices dev2345 >"$work/port" &
server=$!
port=$(wait_port "$work/port" "the installed server")

# check_core <python> <folder> [PYTHONPATH]: qvn.core imported by the
# interpreter runs on the libqvn.so.0 of the folder, and a ctypes caller that
# then loads libqvn.so.0 by name gets that same core: its C API refuses
# "trigger" once Python has fixed the process's front-end kind.
check_core() {
  PYTHONPATH=${3:-} "$1" - "$2" "$port" <<'PY'
import ctypes, os, sys
import qvn.core
folder, port = sys.argv[1], int(sys.argv[2])
daq = qvn.core.qvDAQServer("127.0.0.1", port, 6)
loaded = {os.path.realpath(line.split()[-1]) for line in open("/proc/self/maps") if "libqvn.so" in line}
assert loaded == {os.path.realpath(os.path.join(folder, "libqvn.so.0"))}, loaded
lib = ctypes.CDLL("libqvn.so.0")
conn = ctypes.c_void_p()
assert lib.qvAPIInit(ctypes.byref(conn)) == 0
assert lib.qvAPIConnectEx(conn, b"127.0.0.1", port, 6, None) == 0
module = ctypes.c_uint64()
assert lib.qvAPIModCreate(conn, ctypes.byref(module), b"trigger") == 0x4003
assert lib.qvAPIDestroy(conn) == 0
print("one core:", loaded.pop())
PY
}

echo "== pkg-config: the C demo"
export PKG_CONFIG_PATH=$prefix/lib/pkgconfig
libdir=$(pkg-config --variable=libdir qvn)
mkdir "$work/c" && cd "$work/c"
cc -std=c99 -o demo "$source_dir/tools/demo/main.c" $(pkg-config --cflags --libs qvn) -lm \
  -Wl,-rpath,"$libdir"
./demo 127.0.0.1 "$port" dev2345 >demo.out
tail -n 1 demo.out

echo "== find_package: the C quick start"
mkdir "$work/cmake" && cd "$work/cmake"
cp "$source_dir/docs/quickstart/quickstart.c" main.c
cat >CMakeLists.txt <<'CMAKE'
cmake_minimum_required(VERSION 3.25)
project(use_qvn C)
find_package(qvn CONFIG REQUIRED)
add_executable(use_qvn main.c)
target_link_libraries(use_qvn PRIVATE qvn::qvn)
CMAKE
cmake -S . -B build -G Ninja -DCMAKE_PREFIX_PATH="$prefix" -DCMAKE_BUILD_RPATH="$libdir" >/dev/null
cmake --build build >/dev/null
./build/use_qvn 127.0.0.1 "$port" dev2345

echo "== the installed Python package"
check_core /usr/bin/python3 "$libdir" "$(dirname "$(find "$prefix" -path '*/qvn/__init__.py' -printf '%h')")"

echo "== pip: the README's install into a venv over Debian's packages, from a copy of the tree"
mkdir "$work/src" "$work/home"
tar -C "$source_dir" --exclude='./build*' --exclude=./.git -cf - . | tar -C "$work/src" -xf -
commands=$(/usr/bin/python3 - "$source_dir/README.md" <<'PY'
import re, sys
blocks = re.findall(r"^```sh\n(.*?)^```", open(sys.argv[1], encoding="utf-8").read(), re.M | re.S)
print(next(b for b in blocks if "--system-site-packages" in b), end="")
PY
)
echo "$commands"
# What the build of an older tree may have left in the build folder.
build_lib=$(/usr/bin/python3 -c \
  "import sys, sysconfig; print(f'lib.{sysconfig.get_platform()}-{sys.implementation.cache_tag}')")
mkdir -p "$build_dir/setuptools/$build_lib/left_over"
touch "$build_dir/setuptools/$build_lib/left_over/__init__.py"
# The README's commands as they stand, with ~ in a home of the test's own and
# another python3 first on the path, which they must not take; pip may fetch
# nothing, and builds in the test's build folder.
mkdir "$work/other-python"
printf '#!/bin/sh\necho "another python3" >&2\nexit 1\n' >"$work/other-python/python3"
chmod +x "$work/other-python/python3"
(cd "$work/src" && HOME=$work/home PATH=$work/other-python:$PATH PIP_NO_INDEX=1 QVN_BUILD_DIR=$build_dir \
  bash -euo pipefail -c "$commands" >"$work/pip.log" 2>&1) \
  || { tail -n 40 "$work/pip.log" >&2; echo "install test: the README's pip install failed" >&2; exit 1; }
venv=$work/home/qvn-venv
QVN_BUILD_DIR=$build_dir "$venv/bin/pip" wheel -q --no-build-isolation --no-index --no-deps -w "$work/wheel" "$work/src"
"$venv/bin/python" - "$work/wheel" <<'PY'
import pathlib, sys, zipfile
(wheel,) = pathlib.Path(sys.argv[1]).glob("qvn-*.whl")
with zipfile.ZipFile(wheel) as archive:
    names = archive.namelist()
    top = {name.split("/")[0] for name in names}
    info = next(t for t in top if t.endswith(".dist-info"))
    assert top == {"qvn", info}, f"the wheel holds {sorted(top - {'qvn', info})} beside qvn"
    assert archive.read(f"{info}/top_level.txt").decode().split() == ["qvn"]
PY
"$venv/bin/qvn-simserver" --devices dev2345 >"$work/pip-port" &
pip_server=$!
pip_port=$(wait_port "$work/pip-port" "pip's qvn-simserver")
mkdir "$work/py" && cd "$work/py"
"$venv/bin/python" - <<'PY'
import ast, pathlib, sys
import qvn.core
package = pathlib.Path(qvn.core.__file__).parent
assert str(package).startswith(sys.prefix), package
assert (package / "py.typed").is_file()
def stated(name):
    stub = ast.parse((package / "core" / name).read_text(encoding="utf-8"))
    return {node.name for node in stub.body if isinstance(node, (ast.ClassDef, ast.FunctionDef))}
missing = {name for name in dir(qvn.core) if not name.startswith("_")} - stated("__init__.pyi") - {"errors"}
assert not missing, f"core/__init__.pyi lacks {sorted(missing)}"
missing = {name for name in dir(qvn.core.errors) if not name.startswith("_")} - stated("errors.pyi")
assert not missing, f"core/errors.pyi lacks {sorted(missing)}"
PY
"$venv/bin/python" "$source_dir/docs/quickstart/quickstart.py" 127.0.0.1 "$pip_port" dev2345
package=$("$venv/bin/python" -c "import os, qvn; print(os.path.dirname(qvn.__file__))")
check_core "$venv/bin/python" "$package"

echo "== cpack: the Debian packages"
cpack -G DEB --config "$build_dir/CPackConfig.cmake" -B "$work/debs" >/dev/null
version=$(dpkg-deb -f "$work/debs"/libqvn0_*.deb Version)
for package in libqvn-dev python3-qvn; do
  dpkg-deb -f "$work/debs/${package}_${version}_amd64.deb" Depends | tr ',' '\n' \
    | grep -qx " *libqvn0 (= $version)" || { echo "$package does not depend on libqvn0 $version" >&2; exit 1; }
done
if dpkg-deb -c "$work/debs/python3-qvn_${version}_amd64.deb" | grep -q libqvn.so; then
  echo "python3-qvn carries a libqvn.so of its own" >&2
  exit 1
fi
for deb in "$work/debs"/*.deb; do
  dpkg-deb -x "$deb" "$work/root"
done
deb_libdir=$(dirname "$(find "$work/root" -name libqvn.so.0)")
check_core /usr/bin/python3 "$deb_libdir" \
  "$(dirname "$(find "$work/root" -path '*/qvn/__init__.py' -printf '%h')")"
PKG_CONFIG_PATH=$deb_libdir/pkgconfig
cc -std=c99 -o "$work/debs/demo" "$source_dir/tools/demo/main.c" $(pkg-config --cflags --libs qvn) \
  -lm -Wl,-rpath,"$deb_libdir"
"$work/debs/demo" 127.0.0.1 "$port" dev2345 | tail -n 1

echo "== the README carries the quick starts as they ran"
/usr/bin/python3 - "$source_dir" <<'PY'
import pathlib, sys
root = pathlib.Path(sys.argv[1])
readme = (root / "README.md").read_text(encoding="utf-8")
for name in ("quickstart.py", "quickstart.c"):
    text = (root / "docs" / "quickstart" / name).read_text(encoding="utf-8")
    assert text in readme, f"README.md does not hold docs/quickstart/{name} as it stands"
PY
echo "install test: passed"
