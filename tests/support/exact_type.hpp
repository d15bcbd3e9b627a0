#pragma once

#include <exception>
#include <typeinfo>

#include <boost/throw_exception.hpp>

namespace qvn::test {

// Whether the exception is of class E itself and not of a subclass, thrown
// directly or through BOOST_THROW_EXCEPTION, which throws a wrapper of E.
template <class E>
bool isExactly(const std::exception& e) {
  return typeid(e) == typeid(E) || typeid(e) == typeid(boost::wrapexcept<E>);
}

using ExactType = bool (*)(const std::exception&);

}  // namespace qvn::test
