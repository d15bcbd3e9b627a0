/*
 * Overwrites the whole record, so fields not copied first return to defaults.
 */
#include "modules/sweeper/demod_state.hpp"

namespace qvn {

void resetDemodulatorState(DemodState& state) {
  DemodState fresh;
  fresh.active = state.active;
  fresh.subscribed = state.subscribed;
  state = fresh;
}

}  // namespace qvn
