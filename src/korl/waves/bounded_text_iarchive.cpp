/*
 * Reads Boost text archives with a cap on declared lengths: the string and collection loaders take
 * the length first and hand it to one shared check against the constructor's limit before it is
 * used.
 */
#include "korl/waves/bounded_text_iarchive.hpp"

#include <boost/archive/impl/archive_serializer_map.ipp>
#include <boost/archive/impl/basic_text_iarchive.ipp>
#include <boost/archive/impl/text_iarchive_impl.ipp>

namespace qvn::korl {

BoundedTextIArchive::BoundedTextIArchive(std::istream& in, std::uint64_t limit)
    : boost::archive::text_iarchive_impl<BoundedTextIArchive>(in, 0), limit_(limit) {
  // Reads the archive header, whose signature is itself a string, so limit_ must already be set
  // here.
  init();
}

void BoundedTextIArchive::checkLength(std::uint64_t length) const {
  if (length > limit_) {
    boost::serialization::throw_exception(
        boost::archive::archive_exception(boost::archive::archive_exception::input_stream_error));
  }
}

void BoundedTextIArchive::load(std::string& text) {
  std::size_t size = 0;
  *this >> size;
  checkLength(size);
  // The space between the length and the characters.
  is.get();
  // In "5 hello" the five characters start after the space; a size of 0 has consumed its space
  // too.
  text.resize(size);
  if (size > 0) {
    is.read(&text[0], static_cast<std::streamsize>(size));
  }
  if (is.fail()) {
    boost::serialization::throw_exception(
        boost::archive::archive_exception(boost::archive::archive_exception::input_stream_error));
  }
}

void BoundedTextIArchive::load_override(boost::serialization::collection_size_type& count) {
  boost::archive::text_iarchive_impl<BoundedTextIArchive>::load_override(count);
  checkLength(count);
}

}  // namespace qvn::korl

// The member definitions come from the .ipp headers above, so they are instantiated here for this
// class.
template class boost::archive::detail::archive_serializer_map<qvn::korl::BoundedTextIArchive>;
template class boost::archive::basic_text_iarchive<qvn::korl::BoundedTextIArchive>;
template class boost::archive::text_iarchive_impl<qvn::korl::BoundedTextIArchive>;
