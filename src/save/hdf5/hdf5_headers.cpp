/*
 * Builds fixed-layout records in raw byte buffers and writes them to HDF5 as one-dimensional
 * compound datasets. Two constexpr tables give each member's name, byte offset and kind, and
 * makeCompound turns a table into the HDF5 type. The record builders place values at the same
 * offsets with literal numbers, so a layout change must be made in the table, the matching put
 * calls and the size constant together. Both writers end in writeRecords, which uses one type for
 * memory and file, so bytes land as they were laid out.
 */
#include "save/hdf5/hdf5_headers.hpp"

#include <cstring>

namespace qvn::hdf5 {
namespace {

// A tag rather than an hid_t, because the H5T_NATIVE_* ids exist only once the library is
// initialised and cannot stand in a constexpr table.
enum class Member { u8, u32, u64, f64, text };

struct HeaderMember {
  const char* name;
  std::size_t offset;
  Member type;
};

// Inserted in name order; the gaps between members carry no data.
constexpr HeaderMember kChunkHeaderMembers[] = {
    {"activerow", 0, Member::u32},        {"bandwidth", 8, Member::f64},
    {"center", 24, Member::f64},          {"changedtimestamp", 32, Member::u64},
    {"chunksizebytes", 40, Member::u64},  {"color", 48, Member::u32},
    {"createdtimestamp", 56, Member::u64}, {"dataloss", 64, Member::u8},
    {"flags", 68, Member::u32},           {"gridcoldelta", 72, Member::f64},
    {"gridcoloffset", 80, Member::f64},   {"gridcols", 88, Member::u32},
    {"griddirection", 92, Member::u32},   {"gridmode", 96, Member::u32},
    {"gridoperation", 100, Member::u32},  {"gridrepetitions", 104, Member::u32},
    {"gridrowdelta", 112, Member::f64},   {"gridrowoffset", 120, Member::f64},
    {"gridrows", 128, Member::u32},       {"groupindex", 132, Member::u32},
    {"mindelta", 136, Member::u64},       {"moduleflags", 144, Member::u32},
    {"name", 152, Member::text},          {"nenbw", 160, Member::f64},
    {"ratechange", 168, Member::u8},      {"status", 172, Member::u32},
    {"systemtime", 176, Member::u64},     {"trigger", 184, Member::u64},
    {"triggernumber", 192, Member::u64},
};

// The members end at byte 12, while a record takes 16, so `samplecount` stays 8-byte aligned from
// one record to the next.
constexpr HeaderMember kSweeperHeaderMembers[] = {
    {"samplecount", 0, Member::u64},  {"flags", 8, Member::u8},          {"sampleformat", 9, Member::u8},
    {"sweepmode", 10, Member::u8},    {"bandwidthmode", 11, Member::u8},
};

hid_t memberType(Member type) {
  switch (type) {
    case Member::u8:
      return H5T_NATIVE_UINT8;
    case Member::u32:
      return H5T_NATIVE_UINT32;
    case Member::u64:
      return H5T_NATIVE_UINT64;
    case Member::f64:
      return H5T_NATIVE_DOUBLE;
    // Text has no predefined native id; makeCompound supplies its own string type and does not
    // call this for text.
    case Member::text:
      break;
  }
  return H5I_INVALID_HID;
}

template <std::size_t N>
DataType makeCompound(std::size_t size, const HeaderMember (&members)[N]) {
  DataType compound(
      check<DataTypeException>(H5Tcreate(H5T_COMPOUND, size), "Could not create new CompoundType"));
  // Header names are declared ASCII, unlike columns and attributes.
  const DataType text = makeStringType(H5T_CSET_ASCII);
  for (const HeaderMember& member : members) {
    const hid_t type = member.type == Member::text ? text.id() : memberType(member.type);
    // H5Tinsert keeps its own copy of the member type, so `text` may go away at the return. It
    // rejects a member that overlaps another or runs past `size`, which catches a bad table offset
    // but not a bad offset in a put call.
    check<DataTypeException>(H5Tinsert(compound.id(), member.name, member.offset, type),
                             std::string("Could not add new member '") + member.name +
                                 "' to the compound type");
  }
  return compound;
}

// The argument's type decides how many bytes are written, so it must match the member's width in
// the table. memcpy also spares the byte buffer any alignment requirement.
template <class T>
void put(unsigned char* record, std::size_t offset, T value) {
  std::memcpy(record + offset, &value, sizeof value);
}

// Creates a one-dimensional dataset of `count` records at the path, without
// intermediate groups, and writes them.
void writeRecords(hid_t file, const std::string& path, const DataType& type, const void* records,
                  hsize_t count) {
  // Null maximum dimensions fix the extent at `count`. A count of 0 is valid and leaves an empty
  // dataset, with the write below skipped.
  const DataSpace space(check<DataSpaceException>(H5Screate_simple(1, &count, nullptr),
                                                  "Impossible to create dataspace"));
  const DataSet dataSet(check<DataSetException>(
      H5Dcreate2(file, path.c_str(), type.id(), space.id(), H5P_DEFAULT, H5P_DEFAULT, H5P_DEFAULT),
      "Unable to create the dataset \"" + path + "\":"));
  if (count > 0) {
    check<DataSetException>(H5Dwrite(dataSet.id(), type.id(), H5S_ALL, H5S_ALL, H5P_DEFAULT, records),
                            "Error during HDF5 Write:");
  }
}

}  // namespace

DataType makeChunkHeaderType() {
  silenceHdf5Errors();
  return makeCompound(kChunkHeaderSize, kChunkHeaderMembers);
}

DataType makeSweeperHeaderType() {
  silenceHdf5Errors();
  return makeCompound(kSweeperHeaderSize, kSweeperHeaderMembers);
}

std::array<unsigned char, kChunkHeaderSize> makeChunkHeaderRecord(const ChunkHeader& header,
                                                                  const ChunkStatus& status) {
  // Zeroed first so that the gaps, such as bytes 16 to 23 between `bandwidth` and `center`, reach
  // the file as zeros and not as stray memory.
  std::array<unsigned char, kChunkHeaderSize> record{};
  unsigned char* r = record.data();
  put(r, 0, header.activerow);
  put(r, 8, header.bandwidth);
  put(r, 24, header.center);
  put(r, 32, header.changedtimestamp);
  put(r, 40, header.chunksizebytes);
  put(r, 48, header.color);
  put(r, 56, header.createdtimestamp);
  // Without the cast the conditional would be an int and put would write bytes 64 to 67 instead of
  // the one-byte member.
  put(r, 64, static_cast<std::uint8_t>(status.dataloss ? 1 : 0));
  put(r, 68, header.flags);
  put(r, 72, header.gridcoldelta);
  put(r, 80, header.gridcoloffset);
  put(r, 88, header.gridcols);
  put(r, 92, header.griddirection);
  put(r, 96, header.gridmode);
  put(r, 100, header.gridoperation);
  put(r, 104, header.gridrepetitions);
  put(r, 112, header.gridrowdelta);
  put(r, 120, header.gridrowoffset);
  put(r, 128, header.gridrows);
  put(r, 132, header.groupindex);
  put(r, 136, status.mindelta);
  put(r, 144, header.moduleflags);
  // Stores the pointer, not the characters; HDF5 follows it during H5Dwrite.
  put(r, 152, header.name.c_str());
  put(r, 160, header.nenbw);
  put(r, 168, static_cast<std::uint8_t>(status.ratechange ? 1 : 0));
  put(r, 172, header.status);
  put(r, 176, header.systemtime);
  put(r, 184, status.trigger);
  put(r, 192, header.triggernumber);
  return record;
}

void writeSweeperHeader(hid_t file, const std::vector<const CoreSweeperWave*>& waves,
                        const std::string& groupPath) {
  const std::string path = groupPath + "/sweeperheader";
  // H5Dcreate2 fails on an existing link, so a repeated call for a group returns here and the
  // records of the first call stay, even if the waves now differ.
  if (linkExists(file, path)) {
    return;
  }
  std::vector<unsigned char> records(waves.size() * kSweeperHeaderSize);
  for (std::size_t i = 0; i < waves.size(); ++i) {
    // Record i starts at i * 16: for i = 2, `samplecount` goes to byte 32 and the four one-byte
    // fields to 40 to 43, with 44 to 47 left zero.
    unsigned char* r = records.data() + i * kSweeperHeaderSize;
    put(r, 0, waves[i]->samplecount);
    put(r, 8, waves[i]->flags);
    put(r, 9, waves[i]->sampleformat);
    put(r, 10, waves[i]->sweepmode);
    put(r, 11, waves[i]->bandwidthmode);
  }
  writeRecords(file, path, makeSweeperHeaderType(), records.data(), waves.size());
}

// Has no check for an existing dataset, unlike writeSweeperHeader, so each path can be written
// once.
void writeChunkHeaderRecord(hid_t file, const std::string& path, const ChunkHeader& header,
                            const ChunkStatus& status) {
  const auto record = makeChunkHeaderRecord(header, status);
  writeRecords(file, path, makeChunkHeaderType(), record.data(), 1);
}

}  // namespace qvn::hdf5
