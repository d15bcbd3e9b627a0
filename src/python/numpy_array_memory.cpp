// Compiled on its own: NumPy's C API headers do not mix with pybind11's
// NumPy support in one batch.

#include "python/numpy_array_memory.hpp"

#define NPY_NO_DEPRECATED_API NPY_1_7_API_VERSION
#include <numpy/arrayobject.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <optional>
#include <unordered_map>

#include "foundation/utils/kept_blocks.hpp"

namespace qvn::python {

namespace {

constexpr std::size_t kHugePage = std::size_t{1} << 21;
// Room for the arrays of a few polls of fast streams; more freed memory goes
// back to the system, the memory kept longest first.
constexpr std::size_t kKeptBytes = std::size_t{256} << 20;

// Never destroyed: arrays may outlive every other object at exit.
KeptBlocks& keptArrayMemory() {
  static KeptBlocks* kept = new KeptBlocks({~std::size_t{0}, kKeptBytes, ~std::size_t{0}});
  return *kept;
}

// Powers of two, so that arrays of a steady stream that vary a little in
// length share one class.
std::size_t sizeClass(std::size_t bytes) {
  std::size_t capacity = kLargeArrayBytes;
  while (capacity < bytes) {
    capacity *= 2;
  }
  return capacity;
}

void freeArrayMemory(void* data, std::size_t) { std::free(data); }

// Null when the system has no memory left.
void* takeArrayMemory(std::size_t capacity) {
  if (void* data = keptArrayMemory().take(capacity)) {
    return data;
  }
  const auto page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  void* data = std::aligned_alloc(capacity >= kHugePage ? kHugePage : page, capacity);
  if (data == nullptr) {
    return nullptr;
  }
  // Hints only, ignored where the system does not offer them.
  if (capacity >= kHugePage) {
    ::madvise(data, capacity, MADV_HUGEPAGE);
  }
  ::madvise(data, capacity, MADV_POPULATE_WRITE);
  return data;
}

void giveArrayMemory(void* data, std::size_t capacity) {
  if (!keptArrayMemory().keep(data, capacity, true, freeArrayMemory)) {
    std::free(data);
  }
}

// The capacity of each large block NumPy holds: its free and realloc give
// only the pointer and the array's own size.
class HeldBlocks {
 public:
  bool add(void* data, std::size_t capacity) noexcept {
    const std::lock_guard<std::mutex> lock(mutex_);
    try {
      blocks_.emplace(data, capacity);
      return true;
    } catch (const std::bad_alloc&) {
      return false;
    }
  }
  std::optional<std::size_t> find(void* data) {
    const std::lock_guard<std::mutex> lock(mutex_);
    const auto found = blocks_.find(data);
    return found == blocks_.end() ? std::nullopt : std::optional<std::size_t>(found->second);
  }
  std::optional<std::size_t> remove(void* data) {
    const std::lock_guard<std::mutex> lock(mutex_);
    const auto found = blocks_.find(data);
    if (found == blocks_.end()) {
      return std::nullopt;
    }
    const std::size_t capacity = found->second;
    blocks_.erase(found);
    return capacity;
  }

 private:
  std::mutex mutex_;
  std::unordered_map<void*, std::size_t> blocks_;
};

HeldBlocks& heldBlocks() {
  static HeldBlocks* held = new HeldBlocks();
  return *held;
}

// The handler's functions: blocks of a large size from the kept memory,
// every other size from the C library, as NumPy's own handler does.
void* allocate(void*, std::size_t size) noexcept {
  if (size < kLargeArrayBytes) {
    return std::malloc(size);
  }
  if (size > (std::size_t{1} << 62)) {
    return nullptr;
  }
  const std::size_t capacity = sizeClass(size);
  void* data = takeArrayMemory(capacity);
  if (data != nullptr && !heldBlocks().add(data, capacity)) {
    giveArrayMemory(data, capacity);
    return nullptr;
  }
  return data;
}

void* allocateZeroed(void* context, std::size_t count, std::size_t elementSize) noexcept {
  std::size_t size = 0;
  if (__builtin_mul_overflow(count, elementSize, &size)) {
    return nullptr;
  }
  if (size < kLargeArrayBytes) {
    return std::calloc(count, elementSize);
  }
  void* data = allocate(context, size);
  if (data != nullptr) {
    std::memset(data, 0, size);
  }
  return data;
}

void release(void*, void* data, std::size_t) noexcept {
  if (const std::optional<std::size_t> capacity = heldBlocks().remove(data)) {
    giveArrayMemory(data, *capacity);
  } else {
    std::free(data);
  }
}

void* reallocate(void* context, void* data, std::size_t size) noexcept {
  const std::optional<std::size_t> capacity = heldBlocks().find(data);
  if (!capacity) {
    return std::realloc(data, size);
  }
  if (size <= *capacity) {
    return data;
  }
  void* moved = allocate(context, size);
  if (moved != nullptr) {
    std::memcpy(moved, data, *capacity);
    release(context, data, *capacity);
  }
  return moved;
}

PyDataMem_Handler handler = {
    "qvn_large_arrays", 1, {nullptr, allocate, allocateZeroed, reallocate, release}};

// Both made once, under the interpreter lock, and never released: every
// array made through the handler holds the capsule.
PyObject* handlerCapsule() {
  static PyObject* capsule = nullptr;
  if (capsule == nullptr) {
    if (PyArray_API == nullptr && _import_array() < 0) {
      throw py::error_already_set();
    }
    capsule = PyCapsule_New(&handler, "mem_handler", nullptr);
    if (capsule == nullptr) {
      throw py::error_already_set();
    }
  }
  return capsule;
}

}  // namespace

LargeArrayAllocation::LargeArrayAllocation() {
  // NumPy's functions are found by handlerCapsule.
  PyObject* ours = handlerCapsule();
  previous_ = PyDataMem_SetHandler(ours);
  if (previous_ == nullptr) {
    throw py::error_already_set();
  }
}

LargeArrayAllocation::~LargeArrayAllocation() {
  PyObject* ours = PyDataMem_SetHandler(previous_);
  Py_DECREF(previous_);
  if (ours == nullptr) {
    // Later arrays of this thread then keep our handler, which serves every
    // size.
    PyErr_Clear();
  }
  Py_XDECREF(ours);
}

}  // namespace qvn::python
