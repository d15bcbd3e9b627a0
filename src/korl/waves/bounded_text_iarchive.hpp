#pragma once

#include <cstdint>
#include <istream>

#include <boost/archive/text_iarchive.hpp>
#include <boost/serialization/collection_size_type.hpp>

namespace qvn::korl {

// A Boost text archive reader for files that may be damaged: a declared
// string length or element count larger than the input's size throws
// boost::archive::archive_exception before anything is allocated for it.
// The plain reader would allocate whatever a damaged length declares.
class BoundedTextIArchive
    : public boost::archive::text_iarchive_impl<BoundedTextIArchive> {
 public:
  // `limit`: the size of the input in bytes.
  BoundedTextIArchive(std::istream& in, std::uint64_t limit);

  using boost::archive::text_iarchive_impl<BoundedTextIArchive>::load;
  void load(std::string& text);

  template <class T>
  void load_override(T& t) {
    boost::archive::text_iarchive_impl<BoundedTextIArchive>::load_override(t);
  }
  void load_override(boost::serialization::collection_size_type& count);

 private:
  friend class boost::archive::detail::interface_iarchive<BoundedTextIArchive>;
  friend class boost::archive::load_access;

  void checkLength(std::uint64_t length) const;

  std::uint64_t limit_;
};

}  // namespace qvn::korl
