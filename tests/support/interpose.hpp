#pragma once

// For the sanitizer harness: a wrapper that replaces a function of a shared
// library finds the library's own definition here.

#include <dlfcn.h>

#include <cstdio>
#include <cstdlib>

namespace qvn::interpose {

// The next definition of the symbol after this program's; stops the program if
// there is none, since the wrapper could not forward.
template <class F>
F next(const char* symbol) {
  auto* real = ::dlsym(RTLD_NEXT, symbol);
  if (real == nullptr) {
    std::fprintf(stderr, "sanitizer support: %s not found\n", symbol);
    std::abort();
  }
  return reinterpret_cast<F>(real);
}

}  // namespace qvn::interpose
