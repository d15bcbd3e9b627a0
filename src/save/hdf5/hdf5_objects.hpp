#pragma once

#include <hdf5.h>
#include <sys/types.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "foundation/exception.hpp"

// A small RAII layer over the HDF5 C library: one owning handle per object
// kind, one exception family, and the dataset and attribute operations the
// HDF5 writer needs. Every failing library call raises with the step's
// message followed by the innermost error of the library's error stack,
// "(major) minor", and clears the stack.
//
// The library (Debian's build is thread-safe) prints its errors to stderr by
// default; that is switched per thread, so every entry point here first calls
// silenceHdf5Errors() on the calling thread.

namespace qvn::hdf5 {

// Root of the HDF5 failures; result code 0x8000 like every save failure.
class HDF5Exception : public Exception {
 public:
  explicit HDF5Exception(std::string message) : Exception(std::move(message)) {}
};

#define QVN_HDF5_EXCEPTION(Name)                                               \
  class Name : public HDF5Exception {                                          \
   public:                                                                     \
    explicit Name(std::string message) : HDF5Exception(std::move(message)) {} \
  }
QVN_HDF5_EXCEPTION(FileException);
QVN_HDF5_EXCEPTION(GroupException);
QVN_HDF5_EXCEPTION(DataSetException);
QVN_HDF5_EXCEPTION(DataSpaceException);
QVN_HDF5_EXCEPTION(DataTypeException);
QVN_HDF5_EXCEPTION(PropertyException);
QVN_HDF5_EXCEPTION(AttributeException);
#undef QVN_HDF5_EXCEPTION

// Turns off the library's error printing on the calling thread (once).
void silenceHdf5Errors();

// "(major) minor" of the innermost error on the calling thread's stack, or
// ": Unknown HDF5 error" when there is none; clears the stack.
std::string takeHdf5Error();

// Throws E with `message` + " " + the innermost library error.
template <class E>
[[noreturn]] void throwHdf5(const std::string& message) {
  const std::string error = takeHdf5Error();
  BOOST_THROW_EXCEPTION(E(error.front() == ':' ? message + error : message + " " + error));
}

// Raises E(message) when an id or status call failed (negative result).
template <class E, class Result>
Result check(Result result, const std::string& message) {
  if (result < 0) {
    throwHdf5<E>(message);
  }
  return result;
}

// One owning identifier of an object kind; moves, never copies.
template <herr_t (*Close)(hid_t)>
class Handle {
 public:
  Handle() = default;
  explicit Handle(hid_t id) : id_(id) {}
  Handle(Handle&& other) noexcept : id_(std::exchange(other.id_, H5I_INVALID_HID)) {}
  Handle& operator=(Handle&& other) noexcept {
    if (this != &other) {
      reset();
      id_ = std::exchange(other.id_, H5I_INVALID_HID);
    }
    return *this;
  }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  ~Handle() { reset(); }

  hid_t id() const { return id_; }
  bool valid() const { return id_ >= 0; }
  // Closes now; a failure is left on the error stack for the caller.
  herr_t reset() {
    herr_t status = 0;
    if (id_ >= 0) {
      status = Close(id_);
      id_ = H5I_INVALID_HID;
    }
    return status;
  }

 private:
  hid_t id_ = H5I_INVALID_HID;
};

// Closes a file with the writes that fail meanwhile dropped and remembered
// for closeFile(): a close that fails leaves the library holding a file it
// has already freed, and its shutdown at process exit crashes on it.
herr_t closeFileDroppingFailedWrites(hid_t file);

using File = Handle<closeFileDroppingFailedWrites>;
using Group = Handle<H5Gclose>;
using DataSet = Handle<H5Dclose>;
using DataSpace = Handle<H5Sclose>;
using DataType = Handle<H5Tclose>;
using PropertyList = Handle<H5Pclose>;
using Attribute = Handle<H5Aclose>;

// The element types of columns and the file type each is stored as.
template <class T>
struct ElementType;
#define QVN_HDF5_NATIVE(T, typeId, label)                   \
  template <>                                               \
  struct ElementType<T> {                                   \
    static hid_t native() { return typeId; }                \
    static constexpr const char* name = label;              \
  }
QVN_HDF5_NATIVE(std::uint8_t, H5T_NATIVE_UCHAR, "uint8");
QVN_HDF5_NATIVE(std::uint16_t, H5T_NATIVE_USHORT, "uint16");
QVN_HDF5_NATIVE(std::int16_t, H5T_NATIVE_SHORT, "int16");
QVN_HDF5_NATIVE(std::int32_t, H5T_NATIVE_INT, "int32");
QVN_HDF5_NATIVE(std::uint32_t, H5T_NATIVE_UINT, "uint32");
QVN_HDF5_NATIVE(float, H5T_NATIVE_FLOAT, "float");
QVN_HDF5_NATIVE(double, H5T_NATIVE_DOUBLE, "double");
QVN_HDF5_NATIVE(std::int64_t, H5T_NATIVE_LLONG, "int64");
QVN_HDF5_NATIVE(std::uint64_t, H5T_NATIVE_ULLONG, "uint64");
#undef QVN_HDF5_NATIVE
template <>
struct ElementType<std::string> {
  static constexpr const char* name = "string";
};

// A new variable-length string type, UTF-8 unless another character set is
// given.
DataType makeStringType(H5T_cset_t characterSet = H5T_CSET_UTF8);
// The type a column of T is stored as (a copy, owned by the caller).
template <class T>
DataType makeElementType() {
  if constexpr (std::is_same_v<T, std::string>) {
    return makeStringType();
  } else {
    return DataType(check<DataTypeException>(H5Tcopy(ElementType<T>::native()),
                                             "Unable to copy datatype"));
  }
}

// Opens an existing HDF5 file for reading and writing, or creates it when
// nothing is at `path` (exclusively: a file made meanwhile is not emptied).
// Its I/O is the POSIX driver's; only writes that fail while the file is
// created, flushed or closed are dropped, so that a full disk never fails a
// close. A created file whose first writes failed is closed and removed, and
// the create raises FileException naming it.
File openOrCreateFile(const std::string& path);
// Flushes and closes the file, raising FileException naming it when a write
// failed meanwhile or the library fails to close it; the file is closed
// either way.
void closeFile(File& file, const std::string& path);

// Has the file system allocate the blocks of the next `bytes` bytes after the
// file's allocated space, without growing the file, so that values appended
// there fill blocks held ready instead of taking them one by one. A hint: files
// of other drivers and failures are left alone.
void reserveFileSpace(hid_t file, hsize_t bytes);

// What a file held before it is opened, kept as writes go over it, so that a
// save that fails puts the file back as it was: the library rewrites an
// earlier file's metadata in place as it appends. A file that was not there
// is removed again.
class EarlierBytes {
 public:
  explicit EarlierBytes(std::string path);
  ~EarlierBytes();
  EarlierBytes(const EarlierBytes&) = delete;
  EarlierBytes& operator=(const EarlierBytes&) = delete;

  // Puts the file back once it is closed; the failure's text, empty when none.
  std::string restore() const;

  struct Kept {
    std::uint64_t address;
    std::string bytes;
  };
  struct State {
    bool existed = false;
    dev_t device = 0;
    ino_t inode = 0;
    std::uint64_t size = 0;
    std::vector<Kept> kept;
    std::string error;
  };

 private:
  std::string path_;
  State state_;
};

// Whether a link exists at the absolute path; false when a group on the way
// is missing or is no group. A file whose root cannot be looked at raises
// GroupException.
bool linkExists(hid_t file, const std::string& path);
// Creates the group and its missing parents unless a link is there.
void ensureGroup(hid_t file, const std::string& path);
Group openGroup(hid_t file, const std::string& path);

// An extendable one-dimensional dataset opened to take `count` more values at
// positions first() to first() + count - 1.
class AppendTarget {
 public:
  // A new dataset of `count` values, chunked by the count clamped to
  // [100, 100000]; nothing may exist at the path.
  template <class T>
  static AppendTarget create(hid_t file, const std::string& path, hsize_t count);
  // The dataset at the path grown by `count` values. A dataset of another
  // element type is refused: its values would be converted.
  template <class T>
  static AppendTarget extend(hid_t file, const std::string& path, hsize_t count);

  hsize_t first() const { return first_; }
  // The dataset's chunk length when its chunks can be written whole (no
  // filters, numeric values), else 0.
  hsize_t wholeChunkLength() const { return chunk_; }

  // Writes values[0, count) at position `at`.
  template <class T>
  void write(hsize_t at, const T* values, hsize_t count);
  // Writes the piece as the chunk itself, bypassing the library's chunk cache
  // and its copy, when it starts a chunk and fills it or ends the dataset, and
  // `room` (the values the buffer holds from `values` on) covers a chunk; a
  // short piece is padded with zeros (the fill value) in place. Else as write().
  template <class T>
  void writePiece(hsize_t at, T* values, hsize_t count, hsize_t room);

 private:
  // Reads the whole-chunk length from the dataset's creation properties.
  AppendTarget(DataSet set, DataType type, hsize_t first, hsize_t end);
  AppendTarget(DataSet set, DataType type, hsize_t first, hsize_t end, hsize_t chunk);

  DataSet set_;
  DataType type_;
  hsize_t first_ = 0;
  hsize_t end_ = 0;
  hsize_t chunk_ = 0;
};

// A one-dimensional extendable dataset holding `values`, chunked by their
// count clamped to [100, 100000]; nothing may exist at the path.
template <class T>
void createAppendableDataSet(hid_t file, const std::string& path, const std::vector<T>& values);
// Grows the extendable dataset at the path by the values. A dataset of
// another element type is refused: its values would be converted.
template <class T>
void appendToDataSet(hid_t file, const std::string& path, const std::vector<T>& values);
// A contiguous dataset of shape `dims` (row-major values), creating missing
// parents. One dimension: a dataset of the same length at the path is
// overwritten, anything else there is an error naming it, and the file is
// flushed afterwards. Two dimensions: anything at the path is an error.
template <class T>
void writeFixedDataSet(hid_t file, const std::string& path, const std::vector<T>& values,
                       const std::vector<hsize_t>& dims);

// Scalar attributes of the object `location`.
bool attributeExists(hid_t location, const std::string& name);
void createScalarAttribute(hid_t location, const std::string& name, const std::string& value);
void createScalarAttribute(hid_t location, const std::string& name, double value);

#define QVN_HDF5_COLUMN_TYPES(X) \
  X(std::uint8_t)                \
  X(std::uint16_t)               \
  X(std::int16_t)                \
  X(std::int32_t)                \
  X(std::uint32_t)               \
  X(float)                       \
  X(double)                      \
  X(std::string)                 \
  X(std::int64_t)                \
  X(std::uint64_t)

#define QVN_HDF5_DECLARE_DATASETS(T)                                                       \
  extern template AppendTarget AppendTarget::create<T>(hid_t, const std::string&, hsize_t); \
  extern template AppendTarget AppendTarget::extend<T>(hid_t, const std::string&, hsize_t); \
  extern template void AppendTarget::write(hsize_t, const T*, hsize_t);                    \
  extern template void AppendTarget::writePiece(hsize_t, T*, hsize_t, hsize_t);            \
  extern template void createAppendableDataSet(hid_t, const std::string&,                  \
                                               const std::vector<T>&);                     \
  extern template void appendToDataSet(hid_t, const std::string&, const std::vector<T>&);  \
  extern template void writeFixedDataSet(hid_t, const std::string&, const std::vector<T>&, \
                                         const std::vector<hsize_t>&);
QVN_HDF5_COLUMN_TYPES(QVN_HDF5_DECLARE_DATASETS)
#undef QVN_HDF5_DECLARE_DATASETS

}  // namespace qvn::hdf5
