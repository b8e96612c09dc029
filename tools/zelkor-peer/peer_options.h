// peer_options.h - zelkor-peer's command line.
#ifndef ZELKOR_PEER_PEER_OPTIONS_H
#define ZELKOR_PEER_PEER_OPTIONS_H

#include <cstdint>
#include <string>

#include "peer_net.h"

namespace ZelkorPeer {

// Deliberate misbehaviour of the key reply, for tests of the client.
enum class CryptFault {
  kNone,
  kShort,        // a 27-byte reply
  kWrongUri,     // the reply carries resUri + 1
  kBadKey,       // the encrypted key cannot be decrypted (its value exceeds the modulus)
  kResCode,      // the reply carries faultResCode instead of 200
  kSplit,        // the reply is written in three pieces with pauses between them
  kWithSegment,  // an encrypted greeting segment follows the reply in the same write
  kWithPartial,  // as kWithSegment, but only half the greeting comes with the reply
};

// Body of the greeting segment that kWithSegment and kWithPartial send
// (uri resUri, resCode 200).
constexpr const char kGreetingBody[] = "zelkor-peer greeting";

// Value of the count options when they are not given.
constexpr int64_t kUnlimited = -1;

struct PeerOptions {
  bool tcp = false;                  // listen on TCP
  bool udp = false;                  // echo on UDP
  uint16_t tcpPort = 0;              // 0 = ephemeral
  uint16_t udpPort = 0;              // 0 = ephemeral
  std::string bindText = "127.0.0.1";  // address as given
  in_addr bindAddr{};                // parsed bindText
  int64_t count = kUnlimited;        // exit after this many closed TCP connections + UDP datagrams
  double timeoutSec = 0;             // exit after this long; 0 = never
  bool crypt = false;                // TCP connections start with the key exchange
  uint32_t reqUri = 0;               // uri the key request must carry
  uint32_t resUri = 0;               // uri of the key reply
  CryptFault fault = CryptFault::kNone;
  uint16_t faultResCode = 200;       // resCode written under CryptFault::kResCode
  int64_t closeAfter = kUnlimited;   // close each TCP connection after this many segments
  int64_t resetAfter = kUnlimited;   // reset each TCP connection after this many segments
  bool verbose = false;              // log connections and segments on stderr
  bool selfTest = false;             // run the built-in checks and exit
  bool help = false;                 // print usage and exit
};

// Fills *opts from the arguments; false with a one-line reason in *error.
bool ParsePeerOptions(int argc, char** argv, PeerOptions* opts, std::string* error);

// The usage text.
const char* PeerUsage();

}  // namespace ZelkorPeer

#endif  // ZELKOR_PEER_PEER_OPTIONS_H
