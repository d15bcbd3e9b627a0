#pragma once

#include <complex>
#include <cstddef>
#include <cstdint>
#include <vector>

// FFTW's plan types; fftw3.h stays out of our headers.
struct fftw_plan_s;
struct fftwf_plan_s;

namespace qvn {

// Holder of one FFTW plan, FftwPlan<fftw_plan_s*> for double precision and
// FftwPlan<fftwf_plan_s*> for single precision. Every plan of the library is
// made and destroyed here, under one process-wide planner mutex per precision,
// because FFTW's planner is not thread-safe. execute() takes no lock; a holder
// is used by one thread at a time.
template <class Plan>
class FftwPlan {
 public:
  FftwPlan(const FftwPlan&) = delete;
  FftwPlan& operator=(const FftwPlan&) = delete;
  virtual ~FftwPlan();

  // Makes the plan for transforms of n points (FFTW_ESTIMATE); the same n
  // again keeps plan and buffers as they are. Throws QVAPIException naming n
  // when FFTW cannot take it (above INT_MAX; nothing changes then) or makes
  // no plan (the holder is then left without a plan). n = 0 drops the plan.
  void resize(std::uint64_t n);
  // Runs the plan over the current buffers; nothing without a plan.
  void execute();
  // The length of the current plan; 0 without one.
  std::uint64_t length() const { return length_; }

 protected:
  FftwPlan() = default;
  // Sizes the subclass's buffers for n (new elements zero) and plans over
  // them; null when FFTW makes no plan.
  virtual Plan makePlan(std::uint64_t n) = 0;
  // Destroys the plan; subclasses call it before their buffers go.
  void releasePlan() noexcept;

 private:
  std::uint64_t length_ = 0;
  Plan plan_ = nullptr;
};

extern template class FftwPlan<fftw_plan_s*>;
extern template class FftwPlan<fftwf_plan_s*>;

// Storage from fftw_malloc, aligned for FFTW's SIMD code: over malloc's
// 16-byte-aligned blocks the same transform ran up to half as fast again.
template <class T>
struct FftwAllocator {
  using value_type = T;
  FftwAllocator() = default;
  template <class U>
  FftwAllocator(const FftwAllocator<U>&) noexcept {}
  T* allocate(std::size_t n);
  void deallocate(T* p, std::size_t) noexcept;
  template <class U>
  bool operator==(const FftwAllocator<U>&) const noexcept {
    return true;
  }
  template <class U>
  bool operator!=(const FftwAllocator<U>&) const noexcept {
    return false;
  }
};

template <class T>
using FftwVector = std::vector<T, FftwAllocator<T>>;

// Input and output buffers of one transform kind. The plan always points at
// the current storage: buffers are only resized together with the plan.
template <class Plan, class In, class Out>
class FftwBuffers : public FftwPlan<Plan> {
 public:
  ~FftwBuffers() override { this->releasePlan(); }

  // No bounds checks: callers stay below length().
  void setInput(std::size_t i, In value) { input_[i] = value; }
  const FftwVector<Out>& output() const { return output_; }

 protected:
  FftwVector<In> input_;
  FftwVector<Out> output_;
};

// One-sided spectra of the single-precision holders.
template <class Plan, class In>
class FloatFftwBuffers : public FftwBuffers<Plan, In, std::complex<float>> {
 public:
  float magnitude(std::size_t i) const { return std::abs(this->output_[i]); }
  // |output[0]| at 0, twice |output[i]| above.
  float amplitude(std::size_t i) const { return i == 0 ? magnitude(0) : 2.0f * magnitude(i); }
};

// n complex points to n complex bins, forward.
class ComplexToComplexDoubleFft
    : public FftwBuffers<fftw_plan_s*, std::complex<double>, std::complex<double>> {
 public:
  using FftwBuffers::setInput;
  void setInput(std::size_t i, double re, double im) { input_[i] = {re, im}; }

 protected:
  fftw_plan_s* makePlan(std::uint64_t n) override;
};

// n real points to n/2 + 1 complex bins.
class RealToComplexDoubleFft : public FftwBuffers<fftw_plan_s*, double, std::complex<double>> {
 protected:
  fftw_plan_s* makePlan(std::uint64_t n) override;
};

class ComplexToComplexFloatFft : public FloatFftwBuffers<fftwf_plan_s*, std::complex<float>> {
 public:
  using FloatFftwBuffers::setInput;
  void setInput(std::size_t i, float re, float im) { input_[i] = {re, im}; }

 protected:
  fftwf_plan_s* makePlan(std::uint64_t n) override;
};

class RealToComplexFloatFft : public FloatFftwBuffers<fftwf_plan_s*, float> {
 protected:
  fftwf_plan_s* makePlan(std::uint64_t n) override;
};

}  // namespace qvn
