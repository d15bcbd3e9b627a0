/*
 * Makes, runs and destroys FFTW plans together with the buffers they point into. resize drops the
 * old plan and calls the subclass's makePlan, which sizes both buffers before planning over their
 * storage; execute then transforms what the input buffer holds. length_ doubles as the mark of a
 * live plan: it is set last and zeroed right after a destroy, so plan_ means something only while
 * length_ is not 0.
 */
#include "dsp/fftw_plan.hpp"

#include <climits>
#include <mutex>
#include <new>
#include <string>
#include <type_traits>

#include <fftw3.h>

#include "foundation/exception.hpp"
#include "foundation/exception_text.hpp"

namespace qvn {
namespace {

// FFTW's planner keeps global state per precision.
template <class Plan>
std::mutex& plannerMutex() {
  // One static per Plan type, made on first use, so double and single precision planning do not
  // wait for each other.
  static std::mutex mutex;
  return mutex;
}

void destroy(fftw_plan plan) { fftw_destroy_plan(plan); }
void destroy(fftwf_plan plan) { fftwf_destroy_plan(plan); }
void run(fftw_plan plan) { fftw_execute(plan); }
void run(fftwf_plan plan) { fftwf_execute(plan); }

// std::complex<T> is laid out as two consecutive T, the same as FFTW's complex types, which is
// what permits the casts. Real buffers need none.
template <class Buffer>
auto* fftwData(Buffer& buffer) {
  using Value = typename Buffer::value_type;
  if constexpr (std::is_same_v<Value, std::complex<double>>) {
    return reinterpret_cast<fftw_complex*>(buffer.data());
  } else if constexpr (std::is_same_v<Value, std::complex<float>>) {
    return reinterpret_cast<fftwf_complex*>(buffer.data());
  } else {
    return buffer.data();
  }
}

}  // namespace

template <class T>
T* FftwAllocator<T>::allocate(std::size_t n) {
  void* p = fftw_malloc(n * sizeof(T));
  // A null pointer for zero bytes is no failure, so only a nonzero request throws.
  if (p == nullptr && n != 0) {
    throw std::bad_alloc();
  }
  return static_cast<T*>(p);
}

template <class T>
void FftwAllocator<T>::deallocate(T* p, std::size_t) noexcept {
  fftw_free(p);
}

// allocate and deallocate are defined in this source file, so a new element type needs its own
// line here to link.
template struct FftwAllocator<double>;
template struct FftwAllocator<float>;
template struct FftwAllocator<std::complex<double>>;
template struct FftwAllocator<std::complex<float>>;

template <class Plan>
FftwPlan<Plan>::~FftwPlan() {
  releasePlan();
}

// FftwBuffers calls this from its destructor while the buffers still exist; the base destructor
// then finds length_ 0 and destroys nothing. Locking can throw, which would end the process in a
// noexcept function, hence the catch.
template <class Plan>
void FftwPlan<Plan>::releasePlan() noexcept {
  try {
    std::lock_guard<std::mutex> lock(plannerMutex<Plan>());
    if (length_ != 0) {
      destroy(plan_);
      length_ = 0;
    }
  } catch (...) {
    logException(std::current_exception(), "FftwPlan dtor");
  }
}

template <class Plan>
void FftwPlan<Plan>::resize(std::uint64_t n) {
  if (n == length_) {
    return;
  }
  // Checked before the lock and the destroy, so a refused length such as 2147483648 leaves the old
  // plan usable.
  if (n > static_cast<std::uint64_t>(INT_MAX)) {
    BOOST_THROW_EXCEPTION(QVAPIException("FFT length '" + std::to_string(n) +
                                         "' is beyond the largest FFTW takes, 2147483647."));
  }
  std::lock_guard<std::mutex> lock(plannerMutex<Plan>());
  if (length_ != 0) {
    destroy(plan_);
    // Zeroed before makePlan, which may throw while resizing buffers: the destructor must not
    // destroy the old plan a second time.
    length_ = 0;
  }
  if (n == 0) {
    return;
  }
  plan_ = makePlan(n);
  if (plan_ == nullptr) {
    BOOST_THROW_EXCEPTION(QVAPIException("FFTW made no plan for length '" + std::to_string(n) + "'."));
  }
  length_ = n;
}

template <class Plan>
void FftwPlan<Plan>::execute() {
  if (length_ != 0) {
    run(plan_);
  }
}

template class FftwPlan<fftw_plan>;
template class FftwPlan<fftwf_plan>;

// Runs with the planner mutex held by resize, so a makePlan must not call resize itself. The cast
// to int keeps the value because resize has refused larger ones.
fftw_plan ComplexToComplexDoubleFft::makePlan(std::uint64_t n) {
  input_.resize(n);
  output_.resize(n);
  return fftw_plan_dft_1d(static_cast<int>(n), fftwData(input_), fftwData(output_), FFTW_FORWARD,
                          FFTW_ESTIMATE);
}

fftw_plan RealToComplexDoubleFft::makePlan(std::uint64_t n) {
  input_.resize(n);
  // The spectrum of real input is conjugate-symmetric, so FFTW writes only the first half: 8
  // points give 5 bins, 7 points give 4.
  output_.resize(n / 2 + 1);
  return fftw_plan_dft_r2c_1d(static_cast<int>(n), fftwData(input_), fftwData(output_), FFTW_ESTIMATE);
}

fftwf_plan ComplexToComplexFloatFft::makePlan(std::uint64_t n) {
  input_.resize(n);
  output_.resize(n);
  return fftwf_plan_dft_1d(static_cast<int>(n), fftwData(input_), fftwData(output_), FFTW_FORWARD,
                           FFTW_ESTIMATE);
}

fftwf_plan RealToComplexFloatFft::makePlan(std::uint64_t n) {
  input_.resize(n);
  output_.resize(n / 2 + 1);
  return fftwf_plan_dft_r2c_1d(static_cast<int>(n), fftwData(input_), fftwData(output_),
                               FFTW_ESTIMATE);
}

}  // namespace qvn
