// soak_round.cpp - the round's clock.
#include "soak_round.h"

namespace ZelkorSoak {

int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now().time_since_epoch()).count();
}

}  // namespace ZelkorSoak
