// self_test.cpp - placeholder until the checks land.
#include "self_test.h"

namespace ZelkorPeer {
int RunSelfTest(const char*) { return 0; }
}  // namespace ZelkorPeer
