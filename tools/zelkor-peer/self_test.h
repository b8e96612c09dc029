// self_test.h - zelkor-peer --self-test: checks of the peer's own parts.
#ifndef ZELKOR_PEER_SELF_TEST_H
#define ZELKOR_PEER_SELF_TEST_H

namespace ZelkorPeer {

// Runs every check, prints one line per failure and a summary; returns the
// exit status (0 when all passed). self is argv[0].
int RunSelfTest(const char* self);

}  // namespace ZelkorPeer

#endif  // ZELKOR_PEER_SELF_TEST_H
