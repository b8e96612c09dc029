// Filter chain: how a connection builds its stack from the extension list,
// passes calls down and completions up through it, and destroys it.
#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "conn/conn.h"
#include "conn/conn_mgr.h"
#include "core/library.h"
#include "core/loop_thread.h"
#include "filter/conn_filter.h"
#include "filter/crypt_filter.h"
#include "filter/filter_factory.h"
#include "filter/proxy_filter.h"
#include "support/filter_fixture.h"
#include "support/loopback.h"

namespace {

using namespace Zelkor;
using namespace ZelkorTest;

// Kinds the library does not know; the test factory makes filters of them.
constexpr int32_t kRecordingKind = 100;  // 100 + index: a recording filter
constexpr int32_t kPlainKind = 200;      // a filter with nothing but the defaults

// Every call that passes a recording filter, as "Op#index args".
class CallLog {
 public:
  void Add(const std::string& call) {
    std::lock_guard<std::mutex> lock(mutex_);
    calls_.push_back(call);
  }
  std::vector<std::string> Take() {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<std::string> out;
    out.swap(calls_);
    return out;
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> calls_;
};
CallLog gCalls;

// Records each call, then behaves exactly as the base class does.
class RecordingFilter : public ConnFilter {
 public:
  ~RecordingFilter() override { Rec("~"); }
  int Init(const ConnExtension* ext) override {
    index_ = ext->kind - kRecordingKind;
    Rec("Init");
    return ConnFilter::Init(ext);
  }
  int OnDisconn(int value) override {
    Rec("OnDisconn", value);
    return ConnFilter::OnDisconn(value);
  }
  int OnConnect(int value) override {
    Rec("OnConnect", value);
    return ConnFilter::OnConnect(value);
  }
  int OnData(PacketIO* packet) override {
    Rec("OnData", static_cast<long>(packet->totalLen));
    lastData = packet;
    return ConnFilter::OnData(packet);
  }
  int OnError(int error) override {
    Rec("OnError", error);
    return ConnFilter::OnError(error);
  }
  int Close() override {
    Rec("Close");
    return ConnFilter::Close();
  }
  int Connect(int type, int protocol, const sockaddr_in* local, const sockaddr_in* remote) override {
    Rec("Connect", type * 1000000L + protocol * 100000L + ntohs(remote->sin_port) - ntohs(local->sin_port));
    return ConnFilter::Connect(type, protocol, local, remote);
  }
  int Send(PacketIO* packet) override {
    Rec("Send", static_cast<long>(packet->totalLen));
    lastSent = packet;
    return ConnFilter::Send(packet);
  }
  int SendDown(PacketIO* packet) override {
    Rec("SendDown", static_cast<long>(packet->totalLen));
    return ConnFilter::SendDown(packet);
  }

  PacketIO* lastData = nullptr;  // identity only, never dereferenced later
  PacketIO* lastSent = nullptr;

 private:
  void Rec(const char* op) { gCalls.Add(std::string(op) + "#" + std::to_string(index_)); }
  void Rec(const char* op, long arg) {
    gCalls.Add(std::string(op) + "#" + std::to_string(index_) + " " + std::to_string(arg));
  }
  int index_ = -1;
};

ConnFilter* TestFactory(const ConnExtension* ext) {
  if (ext->kind >= kRecordingKind && ext->kind < kRecordingKind + 64) return new RecordingFilter();
  if (ext->kind == kPlainKind) return new ConnFilter();
  return nullptr;
}

class ChainTest : public LibraryTest {
 protected:
  void SetUp() override {
    LibraryTest::SetUp();
    ASSERT_NE(listener_.Port(), 0) << "no loopback port to listen on";
    SetFilterFactoryForTest(&TestFactory);
    gCalls.Take();
  }
  void TearDown() override {
    LibraryTest::TearDown();
    SetFilterFactoryForTest(nullptr);
  }

  // Runs `fn` on the registered connection (the registry's counted reference
  // held around it).
  template <typename Fn>
  void WithConn(uint32_t id, Fn fn) {
    CConn* conn = ConnMgr()->findConn(id);
    ASSERT_NE(conn, nullptr);
    fn(conn);
    ConnMgr()->releaseConn(conn);
  }

  std::vector<ConnFilter*> Chain(uint32_t id) {
    std::vector<ConnFilter*> out;
    WithConn(id, [&](CConn* conn) {
      for (ConnFilter* f = conn->GetFirstFilter(); f; f = f->lower) out.push_back(f);
    });
    return out;
  }

  TcpListener listener_;
};

std::vector<std::string> Calls(std::initializer_list<std::string> calls) { return calls; }

TEST_F(ChainTest, EntryZeroIsTopAndCallsTravelThroughEveryFilterInOrder) {
  ConnExtension e0{kRecordingKind + 0}, e1{kRecordingKind + 1}, e2{kRecordingKind + 2};
  ConnAttr attr = TcpAttr(listener_.Port(), &events_, {&e0, &e1, &e2});
  const int id = ConnCreate(&attr);
  ASSERT_GT(id, 0);
  EXPECT_EQ(gCalls.Take(), Calls({"Init#0", "Init#1", "Init#2"}));

  // Connect goes down top first with the connection's own arguments: stream,
  // TCP, the peer's port (local port 0).
  const long connectArgs = 1 * 1000000L + 6 * 100000L + listener_.Port();
  const std::string c = " " + std::to_string(connectArgs);
  ASSERT_EQ(ConnConnect(id), 0);
  auto peer = listener_.Accept();
  ASSERT_TRUE(peer);
  ASSERT_TRUE(events_.Wait(id, EV_CONNECTED));
  EXPECT_EQ(gCalls.Take(), Calls({"Connect#0" + c, "Connect#1" + c, "Connect#2" + c, "OnConnect#2 0",
                                  "OnConnect#1 0", "OnConnect#0 0"}));

  // A send passes each filter's Send and SendDown, top first, and reaches the
  // socket unchanged.
  const Bytes out = Segment(7, 30);
  ASSERT_EQ(SendBytes(id, out), 0);
  EXPECT_EQ(peer->Read(out.size()), out);
  EXPECT_EQ(gCalls.Take(), Calls({"Send#0 40", "SendDown#0 40", "Send#1 40", "SendDown#1 40",
                                  "Send#2 40", "SendDown#2 40"}));

  // A receive comes up bottom first as one and the same packet.
  const Bytes in = Segment(8, 20);
  ASSERT_TRUE(peer->Send(in));
  ASSERT_TRUE(events_.WaitData(id, 1));
  EXPECT_EQ(events_.Data(id), std::vector<Bytes>{in});
  EXPECT_EQ(gCalls.Take(), Calls({"OnData#2 30", "OnData#1 30", "OnData#0 30"}));
  std::vector<ConnFilter*> chain = Chain(id);
  ASSERT_EQ(chain.size(), 3u);
  PacketIO* seen = static_cast<RecordingFilter*>(chain[2])->lastData;
  EXPECT_EQ(static_cast<RecordingFilter*>(chain[1])->lastData, seen);
  EXPECT_EQ(static_cast<RecordingFilter*>(chain[0])->lastData, seen);

  // The peer's close comes up as an error with its value unchanged.
  peer->Close();
  Event error;
  ASSERT_TRUE(events_.Wait(id, EV_ERROR, &error));
  EXPECT_EQ(error.value, ERR_SOCKET);
  EXPECT_EQ(gCalls.Take(), Calls({"OnError#2 -101", "OnError#1 -101", "OnError#0 -101"}));

  // Close goes down top first and reaches the socket close; destruction
  // (when the close completes, or at the latest in ZelkorUninit) goes top
  // first, bottom last.
  ConnClose(id);
  ZelkorUninit();
  EXPECT_EQ(gCalls.Take(), Calls({"Close#0", "Close#1", "Close#2", "~#0", "~#1", "~#2"}));
}

TEST_F(ChainTest, DisconnectPassesUpWithTheValueTheConnectionGives) {
  // The library's own flows never bring a disconnect up the chain (its
  // completion always finds the connection closed), so it is driven here.
  ConnExtension e0{kRecordingKind + 0}, e1{kRecordingKind + 1};
  ConnAttr attr = TcpAttr(listener_.Port(), &events_, {&e0, &e1});
  const int id = ConnCreate(&attr);
  ASSERT_GT(id, 0);
  gCalls.Take();
  WithConn(id, [](CConn* conn) {
    LoopThreadStandIn asLoop;
    conn->GetFirstFilter()->lower->OnDisconn(0);  // from #1, the bottom
  });
  // onDisconnected took the connection out of the registry, so giving back
  // the reference held around the call destroyed it: top filter first.
  EXPECT_EQ(gCalls.Take(), Calls({"OnDisconn#1 0", "OnDisconn#0 0", "~#0", "~#1"}));
  Event ev;
  ASSERT_TRUE(events_.Wait(id, EV_DISCONNECTED, &ev));
  EXPECT_EQ(ev.value, 0);
  EXPECT_EQ(ConnClose(static_cast<uint32_t>(id)), ERR_NO_CONN);  // onDisconnected removed it
}

TEST_F(ChainTest, UnknownKindIsSkippedAndItsNeighboursAreLinked) {
  ProxyExtension proxy{};
  proxy.kind = EXT_PROXY;
  ConnExtension unknown{7};
  CryptExtension crypt{};
  crypt.kind = EXT_CRYPT;
  ConnAttr attr = TcpAttr(listener_.Port(), &events_, {&proxy, &unknown, &crypt});
  const int id = ConnCreate(&attr);
  ASSERT_GT(id, 0);
  WithConn(id, [&](CConn* conn) {
    ConnFilter* top = conn->GetFirstFilter();
    ASSERT_NE(dynamic_cast<ProxyFilter*>(top), nullptr);
    ConnFilter* bottom = top->lower;
    ASSERT_NE(dynamic_cast<CryptFilter*>(bottom), nullptr);
    EXPECT_EQ(top->upper, nullptr);
    EXPECT_EQ(bottom->upper, top);
    EXPECT_EQ(bottom->lower, nullptr);
    EXPECT_EQ(top->conn, conn);
    EXPECT_EQ(bottom->conn, conn);
  });
}

TEST_F(ChainTest, SixteenEntriesAtMostAndNoneAfterTheFirstEmptySlot) {
  struct {
    ConnAttr attr;
    ConnExtension* beyond;  // where a seventeenth slot would be
  } record{};
  ConnExtension exts[17];
  for (int i = 0; i < 17; ++i) exts[i].kind = kRecordingKind + i;
  record.attr = TcpAttr(listener_.Port(), &events_);
  for (int i = 0; i < ConnAttr::MAX_EXTENSIONS; ++i) record.attr.extensions[i] = &exts[i];
  record.beyond = &exts[16];
  const int id = ConnCreate(&record.attr);
  ASSERT_GT(id, 0);
  std::vector<std::string> calls = gCalls.Take();
  ASSERT_EQ(calls.size(), 16u);
  EXPECT_EQ(calls.front(), "Init#0");
  EXPECT_EQ(calls.back(), "Init#15");
  EXPECT_EQ(Chain(id).size(), 16u);

  ConnAttr gap = TcpAttr(listener_.Port(), &events_, {&exts[0], nullptr, &exts[2]});
  const int gapId = ConnCreate(&gap);
  ASSERT_GT(gapId, 0);
  EXPECT_EQ(gCalls.Take(), Calls({"Init#0"}));
  EXPECT_EQ(Chain(gapId).size(), 1u);
}

// What the host sees of one scripted exchange: connect, a send, one and a half
// segments, the rest, the peer's close.
std::vector<Event> RunScript(EventRecorder& events, TcpListener& listener,
                             std::initializer_list<ConnExtension*> exts, Bytes* received) {
  ConnAttr attr = TcpAttr(listener.Port(), &events, exts);
  const int id = ConnCreate(&attr);
  EXPECT_GT(id, 0);
  EXPECT_EQ(ConnConnect(id), 0);
  auto peer = listener.Accept();
  EXPECT_TRUE(peer);
  if (!peer) return {};
  EXPECT_TRUE(events.Wait(id, EV_CONNECTED));
  const Bytes out = Segment(3, 100);
  EXPECT_EQ(SendBytes(id, out), 0);
  *received = peer->Read(out.size());
  const Bytes a = Segment(4, 50), b = Segment(5, 60);
  Bytes first = a;
  first.insert(first.end(), b.begin(), b.begin() + 30);
  EXPECT_TRUE(peer->Send(first));
  EXPECT_TRUE(events.WaitData(id, 1));
  EXPECT_TRUE(peer->Send(Bytes(b.begin() + 30, b.end())));
  EXPECT_TRUE(events.WaitData(id, 2));
  peer->Close();
  EXPECT_TRUE(events.Wait(id, EV_ERROR));
  std::vector<Event> seen = events.Events(id);
  for (Event& e : seen) e.connId = 0;
  ConnClose(id);
  return seen;
}

TEST_F(ChainTest, ChainsWithoutActingFiltersChangeNothing) {
  Bytes bare, plain, skipped;
  const std::vector<Event> without = RunScript(events_, listener_, {}, &bare);
  ConnExtension p0{kPlainKind}, p1{kPlainKind}, p2{kPlainKind};
  const std::vector<Event> through = RunScript(events_, listener_, {&p0, &p1, &p2}, &plain);
  ConnExtension u0{7}, u1{-1};
  const std::vector<Event> unknown = RunScript(events_, listener_, {&u0, &u1}, &skipped);
  ASSERT_FALSE(without.empty());
  EXPECT_EQ(through, without);
  EXPECT_EQ(unknown, without);
  EXPECT_EQ(plain, bare);
  EXPECT_EQ(skipped, bare);
}

}  // namespace
