// records.cpp - the exported members of the records shared with the host.
#include "zelkor.h"

namespace Zelkor {

const int ConnAttr::MAX_EXTENSIONS;

ConnAttr& ConnAttr::operator=(const ConnAttr& other) {
  type = other.type;
  localIp = other.localIp;
  localPort = other.localPort;
  remoteIp = other.remoteIp;
  remotePort = other.remotePort;
  userData = other.userData;
  reserved = other.reserved;
  evHandler = other.evHandler;
  for (int i = 0; i < MAX_EXTENSIONS; ++i) extensions[i] = other.extensions[i];
  return *this;
}

Packet& Packet::operator=(const Packet& other) {
  addr = other.addr;
  reserved = other.reserved;
  recvTick = other.recvTick;
  len = other.len;
  data = other.data;
  return *this;
}

}  // namespace Zelkor
