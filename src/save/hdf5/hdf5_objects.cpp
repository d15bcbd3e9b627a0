/*
 * Opens, writes and closes HDF5 files through a copy of the POSIX file driver whose write and
 * truncate are wrapped. A raw write through that driver first hands the bytes it is about to cover
 * to keepEarlierBytes(), which stores them for an EarlierBytes registered for the same file; a
 * write that then fails is reported to the library as done while a DroppingFailedWrites lives on
 * the thread. Two pieces of state link the parts: the thread's tDropped record and the
 * process-wide keptFiles() registry under its mutex. A save that can be undone builds EarlierBytes
 * before openOrCreateFile(), writes datasets and attributes, calls closeFile(), and calls
 * restore() if something failed.
 */
#include "save/hdf5/hdf5_objects.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>

namespace qvn::hdf5 {
namespace {

// Filled by takeInnermost() through the walk's void pointer; `found` tells an empty error stack
// from one whose entry was read.
struct InnermostError {
  bool found = false;
  hid_t major = H5I_INVALID_HID;
  hid_t minor = H5I_INVALID_HID;
};

// The upward walk starts at the most specific error, so entry 0 is the one wanted. Returning 0
// lets the walk run on over the outer entries, which are ignored.
herr_t takeInnermost(unsigned n, const H5E_error2_t* error, void* data) {
  auto* innermost = static_cast<InnermostError*>(data);
  if (n == 0) {
    innermost->found = true;
    innermost->major = error->maj_num;
    innermost->minor = error->min_num;
  }
  return 0;
}

// Longer messages are cut to the buffer, and a message that cannot be read becomes "?", so
// building an error text never raises an error itself.
std::string errorText(hid_t message) {
  char text[256] = {};
  if (H5Eget_msg(message, nullptr, text, sizeof text) < 0) {
    return "?";
  }
  return text;
}

// Any failure of stat counts as absent, a dangling symbolic link included. openOrCreateFile() then
// tries an exclusive create, which refuses an occupied name instead of emptying what is there.
bool exists(const std::string& path) {
  struct stat status {};
  return ::stat(path.c_str(), &status) == 0;
}

// The variable-length string pointers of a column: the library reads them
// in place of the std::string objects.
std::vector<const char*> stringPointers(const std::string* values, std::size_t count) {
  // The pointers borrow from the strings, which must stay alive and unchanged until the library
  // call returns. The library reads up to the first null character, so a value with one inside is
  // stored cut off there.
  std::vector<const char*> pointers(count);
  for (std::size_t i = 0; i < count; ++i) {
    pointers[i] = values[i].c_str();
  }
  return pointers;
}

// `type` describes the values in memory, and `count` must match what the two dataspaces select,
// because the library takes the number of values from them. Strings go through a pointer array
// that lives until H5Dwrite returns. An empty write skips the call, as an empty vector may have no
// buffer to point at.
template <class T>
void writeValues(hid_t dataSet, hid_t type, hid_t memorySpace, hid_t fileSpace, const T* values,
                 std::size_t count) {
  if (count == 0) {
    return;
  }
  herr_t status = 0;
  if constexpr (std::is_same_v<T, std::string>) {
    const std::vector<const char*> pointers = stringPointers(values, count);
    status = H5Dwrite(dataSet, type, memorySpace, fileSpace, H5P_DEFAULT, pointers.data());
  } else {
    status = H5Dwrite(dataSet, type, memorySpace, fileSpace, H5P_DEFAULT, values);
  }
  check<DataSetException>(status, "Error during HDF5 Write:");
}

// Numbers must match the native type exactly: an int32 column stored in the other byte order is
// refused as much as a double. For strings the character set is not compared, and fixed-length
// ones are refused. A failed query yields a negative result and counts as no match.
template <class T>
bool storedAs(hid_t fileType) {
  if constexpr (std::is_same_v<T, std::string>) {
    return H5Tget_class(fileType) == H5T_STRING && H5Tis_variable_str(fileType) > 0;
  } else {
    return H5Tequal(fileType, ElementType<T>::native()) > 0;
  }
}

// The failed writes dropped while a file is flushed or closed on this thread,
// and the library's text for the first of them.
struct DroppedWrites {
  // Set by DroppingFailedWrites and read by dropWhenClosing(), deep inside the library's call.
  bool dropping = false;
  unsigned count = 0;
  std::string firstError;
};
// Per thread, because the driver's write runs on the thread that called the library; a close on
// one thread must not hide a failed write on another.
thread_local DroppedWrites tDropped;

// Turns dropping on for a scope. The flag is not counted: an inner object's end would switch it
// off for the outer one too, so these scopes must not nest. That is why closeFile() ends its flush
// scope before it resets the handle, whose closing function opens a scope of its own.
class DroppingFailedWrites {
 public:
  DroppingFailedWrites() { tDropped.dropping = true; }
  ~DroppingFailedWrites() { tDropped.dropping = false; }
  DroppingFailedWrites(const DroppingFailedWrites&) = delete;
  DroppingFailedWrites& operator=(const DroppingFailedWrites&) = delete;
};

// Resets the record and returns the first dropped write's text, empty when
// none was dropped.
std::string takeDroppedWrites() {
  // Callers run this once before the guarded step, to discard what an earlier close left behind,
  // and once after it, to learn what the step itself dropped.
  std::string text = tDropped.count == 0 ? std::string() : tDropped.firstError;
  tDropped.count = 0;
  tDropped.firstError.clear();
  return text;
}

// Outside a dropping scope the status passes through and the library sees the failure. Inside one,
// reading the error text also clears the stack, and 0 tells the library that the operation worked.
// Of three failed writes the first supplies the text and the count ends at 3, since the later ones
// usually follow from the same cause.
herr_t dropWhenClosing(herr_t status) {
  if (status >= 0 || !tDropped.dropping) {
    return status;
  }
  std::string error = takeHdf5Error();
  if (tDropped.count++ == 0) {
    tDropped.firstError = std::move(error);
  }
  return 0;
}

// The POSIX (sec2) driver with its write and truncate wrapped: the library
// gives up on a file whose flush failed once, so failures while flushing or
// closing are dropped here and reported by closeFile(). The file format is
// the POSIX driver's own.
struct GuardedDriver {
  // The driver's own operation table, which the wrappers call through; it belongs to the driver
  // and not to the file it was read from.
  const H5FD_class_t* posix = nullptr;
  H5FD_class_t guarded{};
  // The registered driver's id: makeFileAccessList() selects the driver by it, and
  // reserveFileSpace() recognizes its files by it.
  hid_t id = H5I_INVALID_HID;
};

// Declared ahead because the two need each other: the wrappers call the POSIX table held here, and
// building the driver installs the wrappers.
GuardedDriver& guardedDriver();

// The files whose earlier bytes are kept, by device and inode.
struct KeptFiles {
  // Guards the map and also the `kept` and `error` members of the states it points to, which
  // writes on any thread may change.
  std::mutex mutex;
  // The states are not owned: they live inside EarlierBytes objects, whose destructor takes the
  // entry out.
  std::map<std::pair<dev_t, ino_t>, EarlierBytes::State*> files;
  // Copy of files.size(), set under the mutex but read without it, so that writes cost almost
  // nothing while no file is registered.
  std::atomic<std::size_t> count{0};
};

KeptFiles& keptFiles() {
  static KeptFiles* files = new KeptFiles;  // used by the library's shutdown too
  return *files;
}

// Runs a positioned read or write (pread, pwrite) until all `size` bytes
// are through.
template <class Bytes, class Transfer>
bool transferWhole(Transfer transfer, int descriptor, Bytes* bytes, std::size_t size,
                   std::uint64_t address) {
  // A call may move fewer bytes than asked. With 10 bytes due at address 100 and 4 moved, the next
  // round asks for 6 at address 104.
  while (size > 0) {
    const ssize_t done = transfer(descriptor, bytes, size, static_cast<off_t>(address));
    // A signal interrupted the call before anything moved; the same range is tried again.
    if (done < 0 && errno == EINTR) {
      continue;
    }
    // Zero means the end of the file for a read and sets no errno, which is why callers fall back
    // to EIO when errno is 0.
    if (done <= 0) {
      return false;
    }
    bytes += done;
    size -= static_cast<std::size_t>(done);
    address += static_cast<std::uint64_t>(done);
  }
  return true;
}

void keepEarlierBytes(H5FD_t* file, haddr_t address, size_t size);

herr_t guardedWrite(H5FD_t* file, H5FD_mem_t type, hid_t transfer, haddr_t address, size_t size,
                    const void* buffer) {
  // Must come before the write: afterwards the old bytes are gone from the file.
  keepEarlierBytes(file, address, size);
  return dropWhenClosing(
      guardedDriver().posix->write(file, type, transfer, address, size, buffer));
}

// Shares the record of failed writes, so a truncate that fails during a flush or close is reported
// by closeFile() in the same way.
herr_t guardedTruncate(H5FD_t* file, hid_t transfer, hbool_t closing) {
  return dropWhenClosing(guardedDriver().posix->truncate(file, transfer, closing));
}

GuardedDriver& guardedDriver() {
  // Built once, on first use, even when several threads arrive together. If a step throws, nothing
  // is stored and the next call starts over.
  static GuardedDriver driver = [] {
    GuardedDriver made;
    // The POSIX driver's operations, taken from a file it opened.
    const PropertyList access(check<PropertyException>(H5Pcreate(H5P_FILE_ACCESS),
                                                       "Unable to create property list"));
    check<PropertyException>(H5Pset_fapl_sec2(access.id()), "Unable to set the POSIX driver");
    // Opening /dev/null for reading is just a way to get at a live file object and its operation
    // table; no file is created or changed.
    H5FD_t* probe = H5FDopen("/dev/null", H5F_ACC_RDONLY, access.id(), HADDR_UNDEF);
    if (probe == nullptr) {
      throwHdf5<FileException>("Unable to open the POSIX file driver:");
    }
    made.posix = probe->cls;
    H5FDclose(probe);
    // Starts as a full copy, so reads, locking, allocation and the rest stay the POSIX driver's;
    // just the fields set below differ.
    made.guarded = *made.posix;
    made.guarded.name = "qvn_guarded_sec2";
    // The POSIX driver's own shutdown runs for the POSIX driver alone.
    made.guarded.terminate = nullptr;
    made.guarded.write = guardedWrite;
    made.guarded.truncate = guardedTruncate;
    made.id = check<FileException>(H5FDregister(&made.guarded),
                                   "Unable to register the HDF5 file driver:");
    return made;
  }();
  return driver;
}

// Runs before every write through the guarded driver and saves what the write is about to cover,
// if the file is registered. It reports nothing to its caller: a failed read goes into the state's
// `error`, the write proceeds, and restore() later refuses to work from an incomplete record.
void keepEarlierBytes(H5FD_t* file, haddr_t address, size_t size) {
  KeptFiles& kept = keptFiles();
  void* handle = nullptr;
  struct stat status {};
  // The count is tested first, so an unregistered run leaves after one atomic load, without a
  // system call or a lock.
  if (kept.count.load() == 0 ||
      guardedDriver().posix->get_handle(file, H5P_DEFAULT, &handle) < 0 || handle == nullptr) {
    return;
  }
  // For the POSIX driver the handle points to its file descriptor.
  const int descriptor = *static_cast<int*>(handle);
  // The driver has no path at hand, so device and inode identify the file, whatever name it was
  // opened by.
  if (::fstat(descriptor, &status) != 0) {
    return;
  }
  // Held through the read and the append below, so that the EarlierBytes object cannot unregister
  // and vanish while its state is in use.
  const std::lock_guard<std::mutex> lock(kept.mutex);
  const auto found = kept.files.find({status.st_dev, status.st_ino});
  // Bytes at or past the original size are new and need no copy: restore() cuts them off. The test
  // also keeps the subtraction below from wrapping around.
  if (found == kept.files.end() || address >= found->second->size) {
    return;
  }
  EarlierBytes::State& state = *found->second;
  // Keeps just the part inside the original file. With a size of 1000, a write of 50 bytes at 990
  // keeps 10.
  std::string bytes(static_cast<std::size_t>(std::min<std::uint64_t>(size, state.size - address)),
                    '\0');
  // The first failure is the one remembered; a later one does not replace it.
  if (!transferWhole(::pread, descriptor, bytes.data(), bytes.size(), address) &&
      state.error.empty()) {
    state.error = std::strerror(errno != 0 ? errno : EIO);
  }
  // One entry per write, even when ranges overlap. A later entry may therefore hold bytes this
  // save already wrote, and the order of the entries is what lets restore() undo them.
  state.kept.push_back({address, std::move(bytes)});
}

// Both opening and creating need this list. A file opened with the default one would bypass the
// wrappers: no bytes kept, no failed writes dropped.
PropertyList makeFileAccessList() {
  PropertyList list(check<PropertyException>(H5Pcreate(H5P_FILE_ACCESS),
                                             "Unable to create property list"));
  check<PropertyException>(H5Pset_driver(list.id(), guardedDriver().id, nullptr),
                           "Unable to set the HDF5 file driver");
  return list;
}

PropertyList makeIntermediateGroupList() {
  PropertyList list(check<PropertyException>(H5Pcreate(H5P_LINK_CREATE),
                                             "Unable to create property list"));
  // With this set, creating "/a/b/c" also makes "/a" and "/a/b" where they are missing.
  check<PropertyException>(H5Pset_create_intermediate_group(list.id(), 1),
                           "Unable to set property for creating intermediate groups");
  return list;
}

}  // namespace

void silenceHdf5Errors() {
  thread_local bool silenced = false;
  if (!silenced) {
    H5Eset_auto2(H5E_DEFAULT, nullptr, nullptr);
    silenced = true;
  }
}

// The text is built before the stack is cleared. The leading colon of the fallback matters:
// throwHdf5() and flushAfter() test for it to decide whether to put a space before the text.
std::string takeHdf5Error() {
  InnermostError innermost;
  H5Ewalk2(H5E_DEFAULT, H5E_WALK_UPWARD, takeInnermost, &innermost);
  std::string text = ": Unknown HDF5 error";
  if (innermost.found) {
    text = "(" + errorText(innermost.major) + ") " + errorText(innermost.minor);
  }
  H5Eclear2(H5E_DEFAULT);
  return text;
}

// H5T_C_S1 is a predefined type that cannot be modified, so the size and character set are applied
// to a copy.
DataType makeStringType(H5T_cset_t characterSet) {
  DataType type(check<DataTypeException>(H5Tcopy(H5T_C_S1), "Unable to copy datatype"));
  check<DataTypeException>(H5Tset_size(type.id(), H5T_VARIABLE),
                           "Unable to define datatype size to variable");
  check<DataTypeException>(H5Tset_cset(type.id(), characterSet),
                           "Unable to set the character set of the datatype");
  return type;
}

// This is the closing function of the File handle, so a reset, a move assignment and a destructor
// all pass through it. The failures stay in the thread's record until takeDroppedWrites() reads
// them; a File that merely goes out of scope reports none, hence closeFile().
herr_t closeFileDroppingFailedWrites(hid_t file) {
  const DroppingFailedWrites dropping;
  return H5Fclose(file);
}

File openOrCreateFile(const std::string& path) {
  silenceHdf5Errors();
  const PropertyList access = makeFileAccessList();
  if (exists(path)) {
    return File(check<FileException>(H5Fopen(path.c_str(), H5F_ACC_RDWR, access.id()),
                                      "Unable to open file '" + path + "':"));
  }
  // The library writes the new file's superblock before it returns; when
  // that write fails (a full disk) it gives up on a file it cannot free, and
  // the process's exit then loops over it. Dropped here, the failed writes
  // leave a file that closes like any other, and that is then removed: we
  // made it (exclusively), and a later save could not open it.
  takeDroppedWrites();
  hid_t id = H5I_INVALID_HID;
  {
    const DroppingFailedWrites dropping;
    id = H5Fcreate(path.c_str(), H5F_ACC_EXCL, H5P_DEFAULT, access.id());
  }
  // Read before the check below can throw, so that the record is empty again on both paths. It
  // leaves the error stack alone, which the check still needs.
  std::string dropped = takeDroppedWrites();
  File file(check<FileException>(id, "Unable to create file '" + path + "':"));
  if (dropped.empty()) {
    return file;
  }
  // Closed before the name is removed. The close may drop further writes and leave errors on the
  // stack; both are discarded next, because the first failure is already held in `dropped`.
  file.reset();
  takeDroppedWrites();
  H5Eclear2(H5E_DEFAULT);
  ::unlink(path.c_str());
  BOOST_THROW_EXCEPTION(FileException("Unable to create file '" + path + "': " + dropped));
}

// Flushes and closes as separate steps so that the error of each can be told apart. The handle is
// invalid afterwards whatever happened, so a second call returns at once.
void closeFile(File& file, const std::string& path) {
  if (!file.valid()) {
    return;
  }
  silenceHdf5Errors();
  // Discards writes dropped by an earlier close on this thread, which would otherwise be blamed on
  // this file.
  takeDroppedWrites();
  herr_t flushed = 0;
  {
    const DroppingFailedWrites dropping;
    flushed = H5Fflush(file.id(), H5F_SCOPE_LOCAL);
  }
  // Taken now, because the close below is another library call and would replace the error stack.
  const std::string error = flushed < 0 ? takeHdf5Error() : std::string();
  const herr_t closed = file.reset();
  const std::string dropped = takeDroppedWrites();
  // Tested first: the library was told these writes worked, so `flushed` and `closed` can both be
  // 0 although data is missing.
  if (!dropped.empty()) {
    BOOST_THROW_EXCEPTION(
        FileException("Unable to write file '" + path + "' completely: " + dropped));
  }
  // An empty `error` means the flush went through and the close failed, so the text is still on
  // the stack.
  if (flushed < 0 || closed < 0) {
    BOOST_THROW_EXCEPTION(FileException("Unable to close file '" + path + "': " +
                                        (error.empty() ? takeHdf5Error() : error)));
  }
}

void reserveFileSpace(hid_t file, hsize_t bytes) {
  silenceHdf5Errors();
  const PropertyList access(H5Fget_access_plist(file));
  haddr_t end = 0;
  void* handle = nullptr;
  // The driver is compared before the handle is used, because the cast to a descriptor holds just
  // for files of this driver. With allocated space ending at 4096 and `bytes` at 8192, the blocks
  // for addresses 4096 to 12287 are reserved and the file's length stays as it is.
  if (bytes > 0 && access.valid() && H5Pget_driver(access.id()) == guardedDriver().id &&
      H5Fget_eoa(file, &end) >= 0 && H5Fget_vfd_handle(file, H5P_DEFAULT, &handle) >= 0 &&
      handle != nullptr) {
    (void)::fallocate(*static_cast<int*>(handle), FALLOC_FL_KEEP_SIZE, static_cast<off_t>(end),
                static_cast<off_t>(bytes));
  }
  // The reservation is a hint, so errors from the queries above must not linger and show up in a
  // later message.
  H5Eclear2(H5E_DEFAULT);
}

// Must be built before the file is opened, as the opening may already write. When nothing can be
// found at the path, no state is registered and restore() will remove whatever the save created
// there.
EarlierBytes::EarlierBytes(std::string path) : path_(std::move(path)) {
  struct stat status {};
  if (::stat(path_.c_str(), &status) != 0) {
    return;
  }
  state_.existed = true;
  state_.device = status.st_dev;
  state_.inode = status.st_ino;
  state_.size = static_cast<std::uint64_t>(status.st_size);
  KeptFiles& kept = keptFiles();
  const std::lock_guard<std::mutex> lock(kept.mutex);
  // The registry keeps the address of this member, so the object must stay where it is; copying is
  // deleted for that reason. A later object for the same file takes over the entry.
  kept.files[{state_.device, state_.inode}] = &state_;
  kept.count = kept.files.size();
}

EarlierBytes::~EarlierBytes() {
  KeptFiles& kept = keptFiles();
  const std::lock_guard<std::mutex> lock(kept.mutex);
  const auto found = kept.files.find({state_.device, state_.inode});
  // The entry is removed just when it is this object's own: another EarlierBytes for the same file
  // may have replaced it, and that one still needs its registration.
  if (state_.existed && found != kept.files.end() && found->second == &state_) {
    kept.files.erase(found);
  }
  kept.count = kept.files.size();
}

// Works on the path with plain system calls, so the library must have closed the file first, or
// its later writes would go over the restored bytes.
std::string EarlierBytes::restore() const {
  if (!state_.existed) {
    // A file already gone is the wanted result, so ENOENT counts as success.
    return ::unlink(path_.c_str()) == 0 || errno == ENOENT ? std::string() : std::strerror(errno);
  }
  // Some earlier bytes could not be read, so the file is left as the save made it instead of being
  // put back in part.
  if (!state_.error.empty()) {
    return state_.error;
  }
  const int descriptor = ::open(path_.c_str(), O_WRONLY | O_CLOEXEC);
  if (descriptor < 0) {
    return std::strerror(errno);
  }
  bool restored = true;
  // Latest first, so that the bytes kept first, those before the opening, end up in place.
  for (auto it = state_.kept.rbegin(); restored && it != state_.kept.rend(); ++it) {
    // Say the first write to address 0 kept "old" and a second write there kept "mid", which the
    // first had written. Going backwards puts "mid" in place and then "old"; going forwards would
    // leave "mid".
    restored =
        transferWhole(::pwrite, descriptor, it->bytes.data(), it->bytes.size(), it->address);
  }
  // Cuts off what the save appended. Skipped after a failed write, so errno still belongs to that
  // write.
  restored = restored && ::ftruncate(descriptor, static_cast<off_t>(state_.size)) == 0;
  // Saved before the close, which may change errno.
  const int error = errno;
  ::close(descriptor);
  return restored ? std::string() : std::strerror(error != 0 ? error : EIO);
}

bool linkExists(hid_t file, const std::string& path) {
  silenceHdf5Errors();
  // Looking up the root first tells an unusable file from a missing path: once this works, a
  // failed lookup below can be read as "not there".
  if (H5Lexists(file, "/", H5P_DEFAULT) < 0) {
    throwHdf5<GroupException>("Invalid link for exist()");
  }
  // The library fails the lookup when a group on the way is missing or is no
  // group: either way nothing is there.
  const htri_t found = H5Lexists(file, path.c_str(), H5P_DEFAULT);
  if (found < 0) {
    H5Eclear2(H5E_DEFAULT);
    return false;
  }
  return found > 0;
}

// An existing link is accepted without looking at what it leads to; if that is not a group,
// openGroup() is where it shows.
void ensureGroup(hid_t file, const std::string& path) {
  if (linkExists(file, path)) {
    return;
  }
  const PropertyList links = makeIntermediateGroupList();
  // The temporary handle closes the new group at the end of the statement.
  Group(check<GroupException>(H5Gcreate2(file, path.c_str(), links.id(), H5P_DEFAULT, H5P_DEFAULT),
                              "Unable to create the group \"" + path + "\":"));
}

Group openGroup(hid_t file, const std::string& path) {
  silenceHdf5Errors();
  return Group(check<GroupException>(H5Gopen2(file, path.c_str(), H5P_DEFAULT),
                                     "Unable to open the group \"" + path + "\":"));
}

AppendTarget::AppendTarget(DataSet set, DataType type, hsize_t first, hsize_t end, hsize_t chunk)
    : set_(std::move(set)), type_(std::move(type)), first_(first), end_(end), chunk_(chunk) {}

// Used by extend(), where the layout is whatever the file has. If one of the conditions below
// fails, chunk_ stays 0 and writePiece() takes the ordinary path.
AppendTarget::AppendTarget(DataSet set, DataType type, hsize_t first, hsize_t end)
    : set_(std::move(set)), type_(std::move(type)), first_(first), end_(end) {
  const PropertyList creation(check<DataSetException>(
      H5Dget_create_plist(set_.id()), "Unable to get the creation properties of the dataset"));
  // Padding a chunk with zeros stands for the fill value only where that is
  // the default one.
  H5D_fill_value_t fill = H5D_FILL_VALUE_ERROR;
  hsize_t chunk = 0;
  // A chunk written directly bypasses the library's processing, so the buffer must be exactly what
  // the file stores. Variable-length strings are stored as references and not as their text, and
  // filters would need the bytes already filtered.
  if (H5Tget_class(type_.id()) != H5T_STRING && H5Pget_layout(creation.id()) == H5D_CHUNKED &&
      H5Pget_nfilters(creation.id()) == 0 && H5Pget_chunk(creation.id(), 1, &chunk) == 1 &&
      H5Pfill_value_defined(creation.id(), &fill) >= 0 && fill == H5D_FILL_VALUE_DEFAULT) {
    chunk_ = chunk;
  }
  // A query that failed above just means no direct chunks, so its errors are dropped.
  H5Eclear2(H5E_DEFAULT);
}

template <class T>
AppendTarget AppendTarget::create(hid_t file, const std::string& path, hsize_t count) {
  silenceHdf5Errors();
  // A count of 5 gives chunks of 100, 2500 gives 2500 and 1000000 gives 100000. The lower bound
  // also covers a count of 0, since a chunk length must be positive.
  const hsize_t chunk = std::max<hsize_t>(std::min<hsize_t>(count, 100000), 100);
  const PropertyList creation(check<PropertyException>(H5Pcreate(H5P_DATASET_CREATE),
                                                       "Unable to create property list"));
  check<PropertyException>(H5Pset_chunk(creation.id(), 1, &chunk), "Error setting chunk property");
  // An unlimited maximum is what allows extend() to grow the dataset later; HDF5 permits it for
  // chunked layouts only.
  const hsize_t unlimited = H5S_UNLIMITED;
  const DataSpace space(check<DataSpaceException>(H5Screate_simple(1, &count, &unlimited),
                                                  "Impossible to create dataspace"));
  DataType type = makeElementType<T>();
  DataSet dataSet(check<DataSetException>(
      H5Dcreate2(file, path.c_str(), type.id(), space.id(), H5P_DEFAULT, creation.id(), H5P_DEFAULT),
      "Unable to create the dataset \"" + path + "\":"));
  // Made here without filters and with the default fill value.
  return AppendTarget(std::move(dataSet), std::move(type), 0, count,
                      std::is_arithmetic_v<T> ? chunk : 0);
}

// Type and rank are checked before the dataset is resized, so a refused append leaves its length
// unchanged. The new positions exist from the resize on and read as the fill value until they are
// written.
template <class T>
AppendTarget AppendTarget::extend(hid_t file, const std::string& path, hsize_t count) {
  silenceHdf5Errors();
  DataSet dataSet(check<DataSetException>(H5Dopen2(file, path.c_str(), H5P_DEFAULT),
                                          "Unable to open the dataset \"" + path + "\":"));
  const DataType fileType(check<DataSetException>(H5Dget_type(dataSet.id()),
                                                  "Unable to get DataType out of DataSet"));
  if (!storedAs<T>(fileType.id())) {
    BOOST_THROW_EXCEPTION(DataSetException(std::string("Cannot append ") + ElementType<T>::name +
                                           " values to dataset '" + path +
                                           "': it holds values of another type."));
  }
  const DataSpace space(check<DataSetException>(H5Dget_space(dataSet.id()),
                                                "Unable to get DataSpace out of DataSet"));
  const int rank = check<DataSetException>(H5Sget_simple_extent_ndims(space.id()),
                                           "Unable to get dataspace number of dimensions");
  if (rank != 1) {
    BOOST_THROW_EXCEPTION(DataSetException("Invalid dataspace dimensions, got " +
                                           std::to_string(rank) + " expected 1"));
  }
  hsize_t current = 0;
  check<DataSetException>(H5Sget_simple_extent_dims(space.id(), &current, nullptr),
                          "Unable to get dataspace dimensions");
  if (count != 0) {
    const hsize_t extent = current + count;
    check<DataSetException>(H5Dset_extent(dataSet.id(), &extent), "Could not resize dataset.");
  }
  // A dataset of 250 values grown by 50 gives a first() of 250 and an end of 300.
  return AppendTarget(std::move(dataSet), makeElementType<T>(), current, current + count);
}

// T must be the type the target was created or extended with: type_ describes the buffer to the
// library, and nothing here compares the two.
template <class T>
void AppendTarget::write(hsize_t at, const T* values, hsize_t count) {
  if (count == 0) {
    return;
  }
  const DataSpace fileSpace(check<DataSetException>(H5Dget_space(set_.id()),
                                                    "Unable to get DataSpace out of DataSet"));
  // Selects `count` consecutive positions from `at`: 50 values at 250 go to positions 250 to 299.
  // The range must lie within the dataset's current extent.
  check<DataSpaceException>(
      H5Sselect_hyperslab(fileSpace.id(), H5S_SELECT_SET, &at, nullptr, &count, nullptr),
      "Unable to select hyperslap");
  const DataSpace memorySpace(check<DataSpaceException>(H5Screate_simple(1, &count, nullptr),
                                                        "Impossible to create dataspace"));
  writeValues(set_.id(), type_.id(), memorySpace.id(), fileSpace.id(), values, count);
}

// Direct writing replaces a chunk entirely, so it is used just when no other values of the dataset
// can share that chunk. The buffer is not const because padding may be written into it past
// `count`; the caller must not keep values there that are still needed.
template <class T>
void AppendTarget::writePiece(hsize_t at, T* values, hsize_t count, hsize_t room) {
  if constexpr (std::is_arithmetic_v<T>) {
    // With chunks of 100 and an end of 250, a piece of 50 at 200 qualifies if `room` is at least
    // 100. The same piece with a room of 60 goes to write(), as does one starting at 150, which is
    // no chunk boundary.
    const bool whole = chunk_ != 0 && at % chunk_ == 0 && room >= chunk_ &&
                       (count == chunk_ || (count < chunk_ && at + count == end_));
    if (whole) {
      // The chunk goes out at full length, so the tail after a short last piece must hold the fill
      // value, not leftovers of the buffer. A full piece leaves nothing to fill.
      std::fill(values + count, values + chunk_, T{});
      // The offset `at` is counted in values, the size in bytes: a chunk of 100 doubles is 800
      // bytes. The filter mask of 0 fits, since datasets with filters never get here.
      check<DataSetException>(
          H5Dwrite_chunk(set_.id(), H5P_DEFAULT, 0, &at, chunk_ * sizeof(T), values),
          "Error during HDF5 Write:");
      return;
    }
  }
  write(at, values, count);
}

// The parent groups must exist already, as create() uses the default link properties. An empty
// vector makes an empty dataset that can still be extended.
template <class T>
void createAppendableDataSet(hid_t file, const std::string& path, const std::vector<T>& values) {
  AppendTarget::create<T>(file, path, values.size()).write(0, values.data(), values.size());
}

template <class T>
void appendToDataSet(hid_t file, const std::string& path, const std::vector<T>& values) {
  AppendTarget target = AppendTarget::extend<T>(file, path, values.size());
  // first() is the length before the growth, so the values land right behind the earlier ones.
  target.write(target.first(), values.data(), values.size());
}

namespace {

// Without a maximum size or chunk properties the dataset is contiguous and cannot grow. `count`
// must be the product of `dims`; values beyond it in the vector are not written.
template <class T>
void createFixedDataSet(hid_t file, const std::string& path, const std::vector<T>& values,
                        const std::vector<hsize_t>& dims, hsize_t count) {
  const PropertyList links = makeIntermediateGroupList();
  const DataSpace space(check<DataSpaceException>(
      H5Screate_simple(static_cast<int>(dims.size()), dims.data(), nullptr),
      "Impossible to create dataspace"));
  const DataType type = makeElementType<T>();
  const DataSet dataSet(check<DataSetException>(
      H5Dcreate2(file, path.c_str(), type.id(), space.id(), links.id(), H5P_DEFAULT, H5P_DEFAULT),
      "Unable to create the dataset \"" + path + "\":"));
  writeValues(dataSet.id(), type.id(), H5S_ALL, H5S_ALL, values.data(), count);
}

// The name the file was opened with; empty when the library cannot tell.
std::string fileName(hid_t file) {
  // Asked twice: the first call gives the length without the terminating null, the second fills
  // the string, with one more byte allowed for that null. A negative length is treated as 0.
  std::string name(static_cast<std::size_t>(std::max<ssize_t>(H5Fget_name(file, nullptr, 0), 0)),
                   '\0');
  if (!name.empty() && H5Fget_name(file, name.data(), name.size() + 1) < 0) {
    name.clear();
  }
  H5Eclear2(H5E_DEFAULT);
  return name;
}

// The text of a refused fixed write: the message, then the path and the
// file's name on lines of their own.
std::string dumpRefusal(hid_t file, const std::string& path, const std::string& message) {
  return message + "\nPath: " + path + "\nFilename: " + fileName(file);
}

// The write of a one-dimensional fixed dataset over an existing object: a
// dataset of the same length only.
template <class T>
void overwriteDataSet(hid_t file, const std::string& path, const std::vector<T>& values,
                      hsize_t count) {
  H5O_info_t info{};
  check<DataSetException>(
      H5Oget_info_by_name2(file, path.c_str(), &info, H5O_INFO_BASIC, H5P_DEFAULT),
      "Unable to open the dataset \"" + path + "\":");
  if (info.type != H5O_TYPE_DATASET) {
    BOOST_THROW_EXCEPTION(HDF5Exception(dumpRefusal(
        file, path,
        "H5Easy: path exists, but does not correspond to a Dataset. Dump not possible.")));
  }
  const DataSet dataSet(check<DataSetException>(H5Dopen2(file, path.c_str(), H5P_DEFAULT),
                                                "Unable to open the dataset \"" + path + "\":"));
  const DataSpace space(check<DataSetException>(H5Dget_space(dataSet.id()),
                                                "Unable to get DataSpace out of DataSet"));
  // Room for the highest rank HDF5 allows, so reading the dimensions fits before the rank has been
  // checked.
  hsize_t dims[H5S_MAX_RANK] = {};
  const int rank = check<DataSetException>(H5Sget_simple_extent_dims(space.id(), dims, nullptr),
                                           "Unable to get dataspace dimensions");
  if (rank != 1 || dims[0] != count) {
    BOOST_THROW_EXCEPTION(
        HDF5Exception(dumpRefusal(file, path, "H5Easy::dump: Inconsistent dimensions")));
  }
  // The stored element type is not compared: the library converts numbers from T to the type the
  // dataset already has.
  const DataType type = makeElementType<T>();
  writeValues(dataSet.id(), type.id(), H5S_ALL, H5S_ALL, values.data(), count);
}

// Flushes the whole file; a write that fails meanwhile is raised, and the
// library keeps a file it can still close.
void flushAfter(hid_t file) {
  takeDroppedWrites();
  herr_t flushed = 0;
  {
    const DroppingFailedWrites dropping;
    // Global scope covers the whole set of mounted files, not just the one behind this id.
    flushed = H5Fflush(file, H5F_SCOPE_GLOBAL);
  }
  const std::string dropped = takeDroppedWrites();
  if (!dropped.empty() || flushed < 0) {
    // Dropped writes come first, since the library itself knows nothing of them. The text is taken
    // before fileName() runs, because that clears the error stack.
    const std::string error = dropped.empty() ? takeHdf5Error() : dropped;
    BOOST_THROW_EXCEPTION(FileException("Unable to flush file " + fileName(file) +
                                        (error.front() == ':' ? error : " " + error)));
  }
}

}  // namespace

template <class T>
void writeFixedDataSet(hid_t file, const std::string& path, const std::vector<T>& values,
                       const std::vector<hsize_t>& dims) {
  silenceHdf5Errors();
  // Dimensions {3, 4} give 12. With no dimensions the count stays 1 and the one-dimensional path
  // below is taken.
  hsize_t count = 1;
  for (const hsize_t dim : dims) {
    count *= dim;
  }
  // The library reads `count` values from the buffer whatever the vector holds, so a shorter
  // vector would be read past its end. A longer one is accepted.
  if (count > values.size()) {
    BOOST_THROW_EXCEPTION(DataSetException("Dataset '" + path + "' of " + std::to_string(count) +
                                           " values made from only " +
                                           std::to_string(values.size()) + "."));
  }
  // No lookup is needed here: creating a dataset over an existing link fails in the library and is
  // raised from there. This path returns without a flush.
  if (dims.size() > 1) {
    createFixedDataSet(file, path, values, dims, count);
    return;
  }
  if (linkExists(file, path)) {
    overwriteDataSet(file, path, values, count);
  } else {
    createFixedDataSet(file, path, values, dims, count);
  }
  flushAfter(file);
}

// Unlike linkExists(), a failed lookup is raised and not taken as absent.
bool attributeExists(hid_t location, const std::string& name) {
  silenceHdf5Errors();
  return check<AttributeException>(H5Aexists(location, name.c_str()),
                                   "Unable to check for attribute in group") > 0;
}

namespace {

// Creating fails when the object already has an attribute of that name; attributeExists() can be
// asked beforehand.
Attribute createAttribute(hid_t location, const std::string& name, hid_t type) {
  const DataSpace space(
      check<DataSpaceException>(H5Screate(H5S_SCALAR), "Unable to create dataspace"));
  return Attribute(check<AttributeException>(
      H5Acreate2(location, name.c_str(), type, space.id(), H5P_DEFAULT, H5P_DEFAULT),
      "Unable to create the attribute \"" + name + "\":"));
}

}  // namespace

void createScalarAttribute(hid_t location, const std::string& name, const std::string& value) {
  silenceHdf5Errors();
  const DataType type = makeStringType();
  const Attribute attribute = createAttribute(location, name, type.id());
  const char* text = value.c_str();
  // A variable-length string in memory is a pointer to its characters, so the library is given the
  // address of that pointer.
  check<AttributeException>(H5Awrite(attribute.id(), type.id(), &text),
                            "Error during HDF5 Write:");
}

void createScalarAttribute(hid_t location, const std::string& name, double value) {
  silenceHdf5Errors();
  const Attribute attribute = createAttribute(location, name, H5T_NATIVE_DOUBLE);
  check<AttributeException>(H5Awrite(attribute.id(), H5T_NATIVE_DOUBLE, &value),
                            "Error during HDF5 Write:");
}

// Instantiates the templates here for the types in QVN_HDF5_COLUMN_TYPES, matching the extern
// declarations in the header. A new template needs a line in both macros; a new type needs an
// entry in that list and an ElementType specialization.
#define QVN_HDF5_DEFINE_DATASETS(T)                                                             \
  template AppendTarget AppendTarget::create<T>(hid_t, const std::string&, hsize_t);            \
  template AppendTarget AppendTarget::extend<T>(hid_t, const std::string&, hsize_t);            \
  template void AppendTarget::write(hsize_t, const T*, hsize_t);                                \
  template void AppendTarget::writePiece(hsize_t, T*, hsize_t, hsize_t);                        \
  template void createAppendableDataSet(hid_t, const std::string&, const std::vector<T>&);      \
  template void appendToDataSet(hid_t, const std::string&, const std::vector<T>&);              \
  template void writeFixedDataSet(hid_t, const std::string&, const std::vector<T>&,             \
                                  const std::vector<hsize_t>&);
QVN_HDF5_COLUMN_TYPES(QVN_HDF5_DEFINE_DATASETS)
#undef QVN_HDF5_DEFINE_DATASETS

}  // namespace qvn::hdf5
