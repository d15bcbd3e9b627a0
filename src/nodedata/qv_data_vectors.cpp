/*
 * Instantiates the node templates for the vector value types together.
 */
#include "nodedata/detail/qv_data_impl.hpp"

namespace qvn {

QVN_VECTOR_VALUE_TYPES(QVN_INSTANTIATE_NODE)

}  // namespace qvn
