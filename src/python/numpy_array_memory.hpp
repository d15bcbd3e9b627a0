#pragma once

#include <cstddef>

#include <pybind11/pybind11.h>

// Memory of large NumPy arrays. Having fresh pages zeroed and mapped
// dominates filling a large array in a virtual machine, so arrays of at
// least kLargeArrayBytes are made under a NumPy memory handler of ours that
// takes the memory of dropped arrays of the same size class again (new
// memory is made present in one call, in huge pages where offered). NumPy
// owns these arrays like any other: it resizes and frees them through the
// handler. Smaller arrays come from NumPy's own handler, which serves them
// better.

namespace qvn::python {

namespace py = pybind11;

constexpr std::size_t kLargeArrayBytes = std::size_t{1} << 18;

// While it lives, NumPy takes the data of the arrays the calling thread
// makes through our handler. Interpreter lock held; NumPy's error is raised
// when the handler cannot be set.
class LargeArrayAllocation {
 public:
  LargeArrayAllocation();
  ~LargeArrayAllocation();
  LargeArrayAllocation(const LargeArrayAllocation&) = delete;
  LargeArrayAllocation& operator=(const LargeArrayAllocation&) = delete;

 private:
  PyObject* previous_;
};

}  // namespace qvn::python
