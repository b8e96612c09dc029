// conn_options.cpp - a connection's options: taking them from its
// OptionsExtension, setting its socket options, and the connect and idle
// time-outs, which the completion loop's timers bring due (loop_timers.h).
//
// A time-out costs a connection one timer for its whole connect and one for
// its whole established life: a receive only notes its tick, and an idle
// timer that comes due after a receive is armed again for the remainder.
//
// Threads: TakeOptions runs in Init; ApplyTcpOptions and StartConnectTimer on
// the thread that connects; the idle timer and both time-outs on the loop
// thread, which alone reads and writes lastRecvTick.
#include "conn/conn.h"
#include "core/clock.h"
#include "core/log.h"
#include "core/loop_thread.h"
#include "core/loop_timers.h"

namespace Zelkor {
namespace {

constexpr uint32_t kMaxOptionValue = 0x7FFFFFFF;
constexpr uint32_t kDefaultKeepAliveIntervalMs = 1000;

// setsockopt with an int value; a refusal is logged and otherwise ignored.
void SetIntOption(SOCKET s, int level, int name, uint32_t value, const char* what,
                  uint32_t connId) {
  int v = static_cast<int>(value);
  if (setsockopt(s, level, name, reinterpret_cast<const char*>(&v), sizeof(v)) != 0) {
    ZK_LOG("failed to set %s, connId %u, error %u", what, connId,
           static_cast<unsigned>(WSAGetLastError()));
  }
}

}  // namespace

bool CConn::TakeOptions(const OptionsExtension* ext) {
  const uint32_t values[] = {ext->connectTimeoutMs,    ext->idleTimeoutMs,
                             ext->noDelay,             ext->keepAliveMs,
                             ext->keepAliveIntervalMs, ext->sendBufferBytes,
                             ext->recvBufferBytes};
  for (uint32_t value : values)
    if (value > kMaxOptionValue) return false;
  options.connectTimeoutMs = ext->connectTimeoutMs;
  options.idleTimeoutMs = ext->idleTimeoutMs;
  options.noDelay = ext->noDelay != 0;
  options.keepAliveMs = ext->keepAliveMs;
  options.keepAliveIntervalMs =
      ext->keepAliveIntervalMs ? ext->keepAliveIntervalMs : kDefaultKeepAliveIntervalMs;
  options.sendBufferBytes = ext->sendBufferBytes;
  options.recvBufferBytes = ext->recvBufferBytes;
  return true;
}

// Buffers before the connect, so that the window the handshake offers
// already counts them. A datagram socket takes its buffers in OpenUdp.
void CConn::ApplyTcpOptions(SOCKET s) {
  if (options.sendBufferBytes)
    SetIntOption(s, SOL_SOCKET, SO_SNDBUF, options.sendBufferBytes, "SO_SNDBUF", connId);
  if (options.recvBufferBytes)
    SetIntOption(s, SOL_SOCKET, SO_RCVBUF, options.recvBufferBytes, "SO_RCVBUF", connId);
  if (options.noDelay) SetIntOption(s, IPPROTO_TCP, TCP_NODELAY, 1, "TCP_NODELAY", connId);
  if (!options.keepAliveMs) return;
  SetIntOption(s, SOL_SOCKET, SO_KEEPALIVE, 1, "SO_KEEPALIVE", connId);
  tcp_keepalive vals = {1, options.keepAliveMs, options.keepAliveIntervalMs};
  DWORD bytes = 0;
  if (WSAIoctl(s, SIO_KEEPALIVE_VALS, &vals, sizeof(vals), nullptr, 0, &bytes, nullptr,
               nullptr) != 0) {
    ZK_LOG("failed to set %s, connId %u, error %u", "SIO_KEEPALIVE_VALS", connId,
           static_cast<unsigned>(WSAGetLastError()));
  }
}

// The timer runs from when the loop takes the request, a moment after the
// connect started.
void CConn::StartConnectTimer() {
  PostTimer(connId, TimerKind::kConnectTimeout, options.connectTimeoutMs);
}

void CConn::StartIdleTimer() {
  lastRecvTick = NowTicks();
  PostTimer(connId, TimerKind::kIdleTimeout, options.idleTimeoutMs);
}

// Not up yet means CONN_INIT: EV_CONNECTED, an error and the host's close
// all move the status on, so the time-out is raised at most once.
void CConn::OnConnectTimeout() {
  ZELKOR_ASSERT_LOOP_THREAD();
  if (GetStatus() != CONN_INIT || IsClosed()) return;
  ZK_LOG("connect timed out after %u ms, connId %u", options.connectTimeoutMs, connId);
  OnError(ERR_TIMEOUT);
}

uint32_t CConn::OnIdleTimeout(uint32_t now) {
  ZELKOR_ASSERT_LOOP_THREAD();
  if (GetStatus() != CONN_ESTABLISHED || IsClosed()) return 0;
  const uint32_t quiet = now - lastRecvTick;
  if (quiet < options.idleTimeoutMs) return options.idleTimeoutMs - quiet;
  ZK_LOG("nothing received for %u ms, connId %u", quiet, connId);
  OnError(ERR_TIMEOUT);
  return 0;
}

}  // namespace Zelkor
