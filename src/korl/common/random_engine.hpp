#pragma once

#include <random>

namespace qvn::korl {

// The calling thread's random engine of the compiler, made with the
// engine's default seed 5489. Each compilation reseeds it with 5489, so
// compilations are reproducible unless a program reseeds it itself.
std::mt19937_64& randomEngine();

}  // namespace qvn::korl
