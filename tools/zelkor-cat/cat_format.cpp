// cat_format.cpp - names of codes, escaping of bytes, line output.
#include "cat_format.h"

#include <cstdio>
#include <cstring>
#include <mutex>

#include "zelkor.h"

namespace ZelkorCat {
namespace {

struct Named {
  int code;
  const char* name;
};

const Named kResults[] = {
    {Zelkor::ERR_NO_CONN, "ERR_NO_CONN"},
    {Zelkor::ERR_STATE, "ERR_STATE"},
    {Zelkor::ERR_INVALID_ATTR, "ERR_INVALID_ATTR"},
    {Zelkor::ERR_SOCKS_PROTOCOL, "ERR_SOCKS_PROTOCOL"},
    {Zelkor::ERR_SOCKS_REJECTED, "ERR_SOCKS_REJECTED"},
    {Zelkor::ERR_HTTP_PROXY, "ERR_HTTP_PROXY"},
    {Zelkor::ERR_TIMEOUT, "ERR_TIMEOUT"},
    {Zelkor::ERR_NO_MEMORY, "ERR_NO_MEMORY"},
    {Zelkor::ERR_SOCKET, "ERR_SOCKET"},
};

const Named kEvents[] = {
    {Zelkor::EV_CONNECTED, "EV_CONNECTED"},
    {Zelkor::EV_DATA, "EV_DATA"},
    {Zelkor::EV_DISCONNECTED, "EV_DISCONNECTED"},
    {Zelkor::EV_ERROR, "EV_ERROR"},
    {Zelkor::EV_RECV_PARTIAL, "EV_RECV_PARTIAL"},
    {Zelkor::EV_TCP_ESTABLISHED, "EV_TCP_ESTABLISHED"},
};

// System error numbers the library reports (Windows numbering on every
// platform).
const Named kSystemErrors[] = {
    {6, "invalid handle"},
    {8, "not enough memory"},
    {64, "connection reset (network name deleted)"},
    {87, "invalid parameter"},
    {121, "timed out"},
    {995, "operation aborted"},
    {1225, "connection refused"},
    {1231, "network unreachable"},
    {1232, "host unreachable"},
    {1234, "port unreachable"},
    {1236, "connection aborted"},
    {10013, "permission denied"},
    {10022, "invalid argument"},
    {10024, "too many open sockets"},
    {10038, "not a socket"},
    {10040, "message too long"},
    {10048, "address in use"},
    {10049, "address not available"},
    {10050, "network down"},
    {10051, "network unreachable"},
    {10052, "network reset"},
    {10053, "connection aborted"},
    {10054, "connection reset"},
    {10055, "no buffer space"},
    {10057, "not connected"},
    {10058, "shut down"},
    {10060, "timed out"},
    {10061, "connection refused"},
    {10065, "host unreachable"},
    {10093, "sockets not initialised"},
};

template <size_t N>
const char* Find(const Named (&table)[N], int code) {
  for (const Named& n : table)
    if (n.code == code) return n.name;
  return nullptr;
}

std::mutex gOutput;  // keeps lines of the host thread and the loop thread whole

}  // namespace

std::string ResultText(int code) {
  const char* name = Find(kResults, code);
  return name ? std::string(name) + " (" + std::to_string(code) + ")" : std::to_string(code);
}

std::string EventName(int event) {
  const char* name = Find(kEvents, event);
  return name ? name : "event " + std::to_string(event);
}

std::string ErrorValueText(int value) {
  if (value == 0) return "0 (framing error)";
  const char* name = value < 0 ? Find(kResults, value) : Find(kSystemErrors, value);
  return std::to_string(value) + " (" + (name ? name : "system error") + ")";
}

std::string QuotedBytes(const uint8_t* data, size_t len, size_t limit) {
  std::string out = "\"";
  size_t shown = len < limit ? len : limit;
  for (size_t i = 0; i < shown; ++i) {
    uint8_t c = data[i];
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c >= 0x20 && c < 0x7F) {
          out += static_cast<char>(c);
        } else {
          char hex[8];
          std::snprintf(hex, sizeof hex, "\\x%02x", c);
          out += hex;
        }
    }
  }
  out += "\"";
  if (shown < len) out += " (+" + std::to_string(len - shown) + " bytes)";
  return out;
}

std::string DottedAddress(uint32_t netAddr) {
  uint8_t b[4];
  std::memcpy(b, &netAddr, 4);
  return std::to_string(b[0]) + "." + std::to_string(b[1]) + "." + std::to_string(b[2]) + "." +
         std::to_string(b[3]);
}

bool ParseIpv4(const std::string& text, uint32_t* netAddr) {
  std::string dotted = text == "localhost" ? "127.0.0.1" : text;
  uint8_t b[4];
  size_t at = 0;
  for (int part = 0; part < 4; ++part) {
    if (part > 0) {
      if (at >= dotted.size() || dotted[at] != '.') return false;
      ++at;
    }
    size_t start = at;
    unsigned v = 0;
    while (at < dotted.size() && dotted[at] >= '0' && dotted[at] <= '9' && at - start < 3)
      v = v * 10 + static_cast<unsigned>(dotted[at++] - '0');
    if (at == start || v > 255) return false;
    b[part] = static_cast<uint8_t>(v);
  }
  if (at != dotted.size()) return false;
  // The bytes in address order are the network byte order.
  std::memcpy(netAddr, b, 4);
  return true;
}

std::string Base64(const std::string& text) {
  static const char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  for (size_t i = 0; i < text.size(); i += 3) {
    size_t n = text.size() - i < 3 ? text.size() - i : 3;
    uint32_t group = 0;
    for (size_t k = 0; k < 3; ++k)
      group = group << 8 | (k < n ? static_cast<uint8_t>(text[i + k]) : 0u);
    for (size_t k = 0; k < 4; ++k)
      out += k <= n ? kAlphabet[(group >> (18 - 6 * k)) & 0x3F] : '=';
  }
  return out;
}

void PrintLine(const std::string& line) {
  std::lock_guard<std::mutex> lock(gOutput);
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

void PrintError(const std::string& text) {
  std::lock_guard<std::mutex> lock(gOutput);
  std::fprintf(stderr, "zelkor-cat: %s\n", text.c_str());
  std::fflush(stderr);
}

}  // namespace ZelkorCat
