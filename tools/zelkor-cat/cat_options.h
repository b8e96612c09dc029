// cat_options.h - zelkor-cat's command line and proxy credentials.
#ifndef ZELKOR_CAT_CAT_OPTIONS_H
#define ZELKOR_CAT_CAT_OPTIONS_H

#include <cstdint>
#include <string>

namespace ZelkorCat {

enum class ProxyKind { kNone, kSocks5, kHttp };

struct CatOptions {
  uint32_t hostIp = 0;        // network byte order
  uint16_t port = 0;          // host byte order
  std::string hostText;       // as given
  bool udp = false;           // datagrams instead of segments
  uint32_t uri = 1;           // uri of every segment sent
  int waitMs = 3000;          // how long to wait for the echoes after the input ends
  int connectMs = 5000;       // the connect time-out (0 = the system's)
  int idleMs = 0;             // the idle time-out (0 = none)
  bool noDelay = false;       // TCP_NODELAY
  bool crypt = false;         // add the encryption extension
  uint32_t reqUri = 0;
  uint32_t resUri = 0;
  ProxyKind proxy = ProxyKind::kNone;
  uint32_t proxyIp = 0;       // network byte order
  uint16_t proxyPort = 0;     // host byte order
  std::string proxyText;      // HOST:PORT as given
  std::string authFile;       // --proxy-auth-file
  bool log = false;           // library log lines to stderr
  bool verbose = false;       // also what is there by design (a UDP close's ERR_SOCKET)
  bool help = false;
};

// Proxy credentials; never printed.
struct ProxyCredentials {
  std::string user;
  std::string password;
};

// Fills *opts from the arguments; false with a one-line reason in *error.
bool ParseCatOptions(int argc, char** argv, CatOptions* opts, std::string* error);

// Reads the credentials: the file of --proxy-auth-file ("user:password" on
// its first line) when given, else ZELKOR_PROXY_USER / ZELKOR_PROXY_PASSWORD.
// False with a reason that names no secret.
bool LoadCredentials(const CatOptions& opts, ProxyCredentials* creds, std::string* error);

const char* CatUsage();

}  // namespace ZelkorCat

#endif  // ZELKOR_CAT_CAT_OPTIONS_H
