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
    {Zelkor::ERR_QUEUE_FULL, "ERR_QUEUE_FULL"},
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
    {Zelkor::EV_SEND_QUEUE_HIGH, "EV_SEND_QUEUE_HIGH"},
    {Zelkor::EV_SEND_QUEUE_LOW, "EV_SEND_QUEUE_LOW"},
};

// The system error numbers an EV_ERROR or a log line can carry (Windows
// numbering on every platform: the Linux layer reports what Windows would),
// with their Windows names.
struct SystemError {
  int code;
  const char* name;
  const char* text;
};

const SystemError kSystemErrors[] = {
    {4, "ERROR_TOO_MANY_OPEN_FILES", "too many open files"},
    {5, "ERROR_ACCESS_DENIED", "access denied"},
    {6, "ERROR_INVALID_HANDLE", "invalid handle"},
    {8, "ERROR_NOT_ENOUGH_MEMORY", "not enough memory"},
    {50, "ERROR_NOT_SUPPORTED", "not supported"},
    {52, "ERROR_DUP_NAME", "address in use"},
    {59, "ERROR_UNEXP_NET_ERR", "unexpected network error"},
    {64, "ERROR_NETNAME_DELETED", "the connection was reset"},
    {87, "ERROR_INVALID_PARAMETER", "invalid parameter"},
    {121, "ERROR_SEM_TIMEOUT", "timed out"},
    {234, "ERROR_MORE_DATA", "datagram larger than the buffer"},
    {995, "ERROR_OPERATION_ABORTED", "the operation was aborted"},
    {998, "ERROR_NOACCESS", "invalid buffer"},
    {1214, "ERROR_INVALID_NETNAME", "address not available"},
    {1225, "ERROR_CONNECTION_REFUSED", "the connection was refused (nothing listens there)"},
    {1229, "ERROR_CONNECTION_INVALID", "not connected"},
    {1231, "ERROR_NETWORK_UNREACHABLE", "the network is unreachable"},
    {1232, "ERROR_HOST_UNREACHABLE", "the host is unreachable"},
    {1234, "ERROR_PORT_UNREACHABLE", "the port is unreachable"},
    {1236, "ERROR_CONNECTION_ABORTED", "the connection was aborted"},
    {1450, "ERROR_NO_SYSTEM_RESOURCES", "no system resources"},
    {10004, "WSAEINTR", "interrupted"},
    {10009, "WSAEBADF", "bad handle"},
    {10013, "WSAEACCES", "permission denied"},
    {10014, "WSAEFAULT", "bad address"},
    {10022, "WSAEINVAL", "invalid argument"},
    {10024, "WSAEMFILE", "too many open sockets"},
    {10035, "WSAEWOULDBLOCK", "would block"},
    {10036, "WSAEINPROGRESS", "in progress"},
    {10037, "WSAEALREADY", "already in progress"},
    {10038, "WSAENOTSOCK", "not a socket"},
    {10039, "WSAEDESTADDRREQ", "destination address required"},
    {10040, "WSAEMSGSIZE", "message too long"},
    {10041, "WSAEPROTOTYPE", "wrong protocol type"},
    {10042, "WSAENOPROTOOPT", "bad protocol option"},
    {10043, "WSAEPROTONOSUPPORT", "protocol not supported"},
    {10044, "WSAESOCKTNOSUPPORT", "socket type not supported"},
    {10045, "WSAEOPNOTSUPP", "operation not supported"},
    {10047, "WSAEAFNOSUPPORT", "address family not supported"},
    {10048, "WSAEADDRINUSE", "address in use"},
    {10049, "WSAEADDRNOTAVAIL", "address not available"},
    {10050, "WSAENETDOWN", "the network is down"},
    {10051, "WSAENETUNREACH", "the network is unreachable"},
    {10052, "WSAENETRESET", "the network dropped the connection"},
    {10053, "WSAECONNABORTED", "the connection was aborted"},
    {10054, "WSAECONNRESET", "the connection was reset"},
    {10055, "WSAENOBUFS", "no buffer space"},
    {10056, "WSAEISCONN", "already connected"},
    {10057, "WSAENOTCONN", "not connected"},
    {10058, "WSAESHUTDOWN", "the socket was shut down"},
    {10060, "WSAETIMEDOUT", "timed out"},
    {10061, "WSAECONNREFUSED", "the connection was refused (nothing listens there)"},
    {10065, "WSAEHOSTUNREACH", "the host is unreachable"},
    {10093, "WSANOTINITIALISED", "sockets not initialised"},
};

const SystemError* FindSystemError(int code) {
  for (const SystemError& e : kSystemErrors)
    if (e.code == code) return &e;
  return nullptr;
}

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
  if (value < 0) {
    const char* name = Find(kResults, value);
    return std::to_string(value) + " (" + (name ? name : "unknown code") + ")";
  }
  const SystemError* e = FindSystemError(value);
  return std::to_string(value) + " (" + (e ? e->name : "system error") + ")";
}

std::string ErrorCodeText(int value) {
  if (value == 0) return "0, framing";
  if (value < 0) {
    const char* name = Find(kResults, value);
    return std::to_string(value) + (name ? std::string(" ") + name : "");
  }
  const SystemError* e = FindSystemError(value);
  return std::to_string(value) + (e ? std::string(" ") + e->name : "");
}

std::string SystemErrorName(int code) {
  const SystemError* e = FindSystemError(code);
  return e ? e->name : "";
}

std::string SystemErrorText(int code) {
  const SystemError* e = FindSystemError(code);
  return e ? e->text : "system error " + std::to_string(code);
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
