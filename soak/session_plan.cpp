// session_plan.cpp - names of the faults, as the report prints them.
#include "session_plan.h"

namespace ZelkorSoak {

const char* FaultName(Fault fault) {
  switch (fault) {
    case Fault::kNone: return "none";
    case Fault::kPeerClose: return "peer closes between segments";
    case Fault::kPeerReset: return "peer resets";
    case Fault::kKeyShort: return "key reply too short";
    case Fault::kKeyWrongUri: return "key reply with wrong uri";
    case Fault::kKeyBadKey: return "key reply that does not decrypt";
    case Fault::kCloseMidSegment: return "peer closes mid-segment";
    case Fault::kStall: return "peer stalls";
    case Fault::kBadLength: return "peer sends a bad length field";
    case Fault::kKeyGarbage: return "garbage to the key exchange";
    case Fault::kSocksGarbage: return "garbage to the SOCKS5 handshake";
    case Fault::kHttpGarbage: return "garbage to the HTTP CONNECT handshake";
    case Fault::kHostClose: return "host closes at a random moment";
    case Fault::kCloseInEvent: return "host closes inside OnEvent";
    case Fault::kUnregInEvent: return "host unregisters inside OnEvent";
    case Fault::kGroupUnreg: return "host unregisters a busy shared handler";
    case Fault::kDeadUdpPort: return "datagrams to a dead port";
    case Fault::kNoDescriptors: return "connect without file descriptors";
    case Fault::kNeverRead: return "peer never reads; host fills and closes";
    case Fault::kTrickleLarge: return "peer trickles an 8 MiB segment";
    case Fault::kBurstClose: return "host sends a burst and closes at once";
    case Fault::kCount: break;
  }
  return "?";
}

}  // namespace ZelkorSoak
