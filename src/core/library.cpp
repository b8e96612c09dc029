// library.cpp - the process-wide state and its two ends, ZelkorInit and
// ZelkorUninit.
//
// Threads: the state is written only here, while no other export runs; the
// loop thread and host threads read it (atomics, so readers never race).
//
// Choices where the library's contract leaves room:
// - A second ZelkorInit while initialised replaces the logger and returns 0;
//   it starts no second port or loop thread.
// - ZelkorUninit without a successful ZelkorInit is harmless: it tears down
//   whatever exists and returns the count of connections it removed.
// - ZelkorUninit on the loop thread (from inside OnEvent or Log) would wait
//   for itself: it is refused with ERR_STATE and changes nothing.
// - When the quit packet cannot be allocated or posted, the port is closed
//   instead: the loop's dequeue then fails without a packet on a closed port,
//   which ends the loop, so the thread is still waited for and never leaks.
// - The port is closed only after the remaining connections are destroyed,
//   and every completion still queued then (behind the quit packet, or the
//   aborted operations of those connections) is released unhandled, so no
//   packet outlives the library.
// - A null logger is accepted and silences the library.
#include "core/library.h"

#include <atomic>

#include "conn/conn_mgr.h"
#include "core/crypto.h"
#include "core/iocp_loop.h"
#include "core/log.h"
#include "core/perf_timer.h"
#include "packet/packet_io.h"
#include "packet/send_record.h"

namespace Zelkor {
namespace {

std::atomic<HANDLE> gPort{nullptr};
std::atomic<HANDLE> gLoopThread{nullptr};
std::atomic<CConnMgr*> gConnMgr{nullptr};
std::atomic<Crypto::RsaKey*> gKey{nullptr};
bool gWinsockStarted = false;

// Mixed into the random generator before the key pair is made. It adds no
// secret: the generator is seeded by the system as well.
const char kSeedText[65] = "zelkor connection library key pair seed text, sixty-four bytes!";
static_assert(sizeof(kSeedText) == 65, "seed text is 64 bytes");

constexpr int kKeyBits = 512;
constexpr unsigned long kKeyExponent = 3;

void MakeKeyPair() {
  if (gKey.load()) return;
  Crypto::SeedRandom(kSeedText, 64);
  for (;;) {
    Crypto::RsaKey* key = Crypto::GenerateKey(kKeyBits, kKeyExponent);
    if (key && Crypto::CheckKey(key) == 1) {
      gKey.store(key);
      return;
    }
    Crypto::FreeKey(key);
  }
}

bool StartWinsock() {
  if (gWinsockStarted) return true;
  WSADATA data;
  int ret = WSAStartup(MAKEWORD(2, 2), &data);
  if (ret != 0) {
    ZK_LOG("Error at WSAStartup, ret %u, errorNum %u", static_cast<unsigned>(ret),
           static_cast<unsigned>(WSAGetLastError()));
    return false;
  }
  gWinsockStarted = true;
  return true;
}

int StartLoop() {
  HANDLE port = CreateIoCompletionPort(INVALID_HANDLE_VALUE, nullptr, 0, 1);
  if (!port) {
    ZK_LOG("failed to create completion port, errorNum %u", static_cast<unsigned>(GetLastError()));
    return ERR_NO_CONN;
  }
  gPort.store(port);
  uintptr_t thread = _beginthreadex(nullptr, 0, IOCPLoop, nullptr, 0, nullptr);
  if (thread == 0) {
    DWORD error = GetLastError();
    CloseHandle(port);
    gPort.store(nullptr);
    ZK_LOG("failed to create iocp loop, errorNum %u", static_cast<unsigned>(error));
    return ERR_NO_CONN;
  }
  gLoopThread.store(reinterpret_cast<HANDLE>(thread));
  SetThreadPriority(reinterpret_cast<HANDLE>(thread), THREAD_PRIORITY_ABOVE_NORMAL);
  return 0;
}

// Asks the loop to end and waits for it. The port stays open.
void StopLoop() {
  HANDLE port = gPort.load();
  HANDLE thread = gLoopThread.load();
  if (port) {
    PacketIO* quit = AllocPacketIO(0);
    bool posted = false;
    if (quit) {
      quit->op = IO_QUIT;
      posted = PostQueuedCompletionStatus(port, 0, 0, &quit->overlapped) != FALSE;
      if (!posted) ReleasePacketIO(quit);
    }
    if (!posted) {
      gPort.store(nullptr);
      CloseHandle(port);  // the loop's dequeue fails on the closed port and it ends
    }
  }
  if (thread) {
    WaitForSingleObject(thread, INFINITE);
    CloseHandle(thread);
    gLoopThread.store(nullptr);
  }
}

// How long the port must stay quiet before it is closed. The aborted
// operations of a socket just closed may be queued a little after
// closesocket returns (our layer queues them before it returns).
constexpr DWORD kDrainQuietMs = 20;

// Releases, unhandled, every completion still queued (those behind the quit
// packet, and the aborted operations of the connections just destroyed), then
// closes the port.
void DrainAndClosePort() {
  HANDLE port = gPort.exchange(nullptr);
  if (!port) return;
  for (;;) {
    DWORD bytes = 0;
    ULONG_PTR key = 0;
    OVERLAPPED* overlapped = nullptr;
    GetQueuedCompletionStatus(port, &bytes, &key, &overlapped, kDrainQuietMs);
    if (!overlapped) break;
    ReleaseOperation(PacketIO::FromOverlapped(overlapped));
  }
  CloseHandle(port);
}

}  // namespace

HANDLE CompletionPort() { return gPort.load(std::memory_order_acquire); }
CConnMgr* ConnMgr() { return gConnMgr.load(std::memory_order_acquire); }
const Crypto::RsaKey* LibraryKey() { return gKey.load(std::memory_order_acquire); }

extern "C" ZELKOR_API int ZelkorInit(Logger* logger) {
  SetLogger(logger);
  PerfTimer timer("Zelkor::ZelkorInit");
  if (gLoopThread.load()) return 0;  // already initialised
  MakeKeyPair();
  if (!StartWinsock()) return ERR_SOCKET;
  if (!gConnMgr.load()) gConnMgr.store(new CConnMgr());
  if (int ret = StartLoop()) return ret;
  ZK_LOG("init zelkor");
  return 0;
}

extern "C" ZELKOR_API int ZelkorUninit(void) {
  if (OnLoopThread()) return ERR_STATE;
  PerfTimer timer("Zelkor::ZelkorUninit");
  StopLoop();
  CConnMgr* mgr = gConnMgr.load();
  int remaining = mgr ? mgr->removeAll() : 0;
  if (mgr) {
    delete mgr;
    gConnMgr.store(nullptr);
  }
  DrainAndClosePort();
  if (gWinsockStarted) {
    WSACleanup();
    gWinsockStarted = false;
  }
  Crypto::FreeKey(gKey.exchange(nullptr));
  ZK_LOG("uninit zelkor");
  SetLogger(nullptr);
  return remaining;
}

}  // namespace Zelkor
