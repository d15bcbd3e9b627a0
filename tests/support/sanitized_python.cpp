// The interpreter of the Python tests in a sanitizer build: Python itself with
// the sanitizer's run-time linked in, so that it is set up before any library
// and the instrumented extension finds it, in this process and in the
// interpreters the tests start through sys.executable. (The thread
// sanitizer's shared run-time cannot be preloaded into a plain interpreter:
// the C++ library's start-up calls into it before it is ready.)
#include <Python.h>

// Python keeps its objects to the end and the leak check would list them all;
// the programs the tests start check for leaks as usual.
extern "C" const char* __asan_default_options() {
  return "detect_leaks=0";
}

int main(int argc, char** argv) {
  return Py_BytesMain(argc, argv);
}
