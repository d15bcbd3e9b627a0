#pragma once

#include <complex>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "foundation/threading/task_queue.hpp"
#include "nodedata/core_vector_data.hpp"

namespace qvn {

class ModuleParam;

// A task that sets an API value into a module parameter when the module
// thread runs it. The parameter's kind decides what the value becomes; a
// value kind the parameter does not take throws QVTypeMismatchException
// "Cannot set a <value kind> to a <parameter type> module parameter for the
// node <name>." from run, and the parameter keeps its value.
std::unique_ptr<threading::Task> makeModuleParamSetter(std::shared_ptr<ModuleParam> param,
                                                       std::int64_t value);
std::unique_ptr<threading::Task> makeModuleParamSetter(std::shared_ptr<ModuleParam> param,
                                                       double value);
std::unique_ptr<threading::Task> makeModuleParamSetter(std::shared_ptr<ModuleParam> param,
                                                       std::complex<double> value);
std::unique_ptr<threading::Task> makeModuleParamSetter(std::shared_ptr<ModuleParam> param,
                                                       std::string value);
std::unique_ptr<threading::Task> makeModuleParamSetter(std::shared_ptr<ModuleParam> param,
                                                       CoreVectorData value);

// The elements of a vector record as T (double, float, uint64, uint32, uint16
// or uint8): integers keep their low bits, floating values into integers are
// truncated toward zero (NaN gives 0, values beyond 64 bits saturate), asciiz
// bytes count as signed 8-bit numbers. Complex and unknown element types give
// an empty vector; a trailing partial element is ignored.
template <class T>
std::vector<T> convertVectorElements(const CoreVectorData& data);

extern template std::vector<double> convertVectorElements<double>(const CoreVectorData&);
extern template std::vector<float> convertVectorElements<float>(const CoreVectorData&);
extern template std::vector<std::uint64_t> convertVectorElements<std::uint64_t>(
    const CoreVectorData&);
extern template std::vector<std::uint32_t> convertVectorElements<std::uint32_t>(
    const CoreVectorData&);
extern template std::vector<std::uint16_t> convertVectorElements<std::uint16_t>(
    const CoreVectorData&);
extern template std::vector<std::uint8_t> convertVectorElements<std::uint8_t>(
    const CoreVectorData&);

}  // namespace qvn
