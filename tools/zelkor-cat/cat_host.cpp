// cat_host.cpp - printing events and matching echoes.
#include "cat_host.h"

#include <chrono>
#include <cstring>
#include <string>

#include "cat_format.h"

namespace ZelkorCat {
namespace {

constexpr uint32_t kHeaderSize = 10;

uint32_t Le32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
         static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}

// The port of an address, from its network-order bytes.
unsigned PortOf(const sockaddr_in& addr) {
  uint8_t b[2];
  std::memcpy(b, &addr.sin_port, 2);
  return static_cast<unsigned>(b[0] << 8 | b[1]);
}

}  // namespace

void CatHost::OnEvent(Zelkor::ConnEvent ev, Zelkor::Packet* packet) {
  if (CollapsePartial(ev)) return;
  std::string line = "event " + EventName(ev.event) + " conn " + std::to_string(ev.connId);
  if (ev.event == Zelkor::EV_ERROR)
    line += " value " + ErrorValueText(ev.value);
  else if (ev.value != 0)
    line += " value " + std::to_string(ev.value);
  PrintLine(line);
  if (packet != nullptr) {
    PrintPacket(*packet);
    MatchEcho(*packet);
    Zelkor::PacketRelease(packet);
  }
  std::lock_guard<std::mutex> lock(mu_);
  if (ev.event == Zelkor::EV_CONNECTED) connected_ = true;
  if (ev.event == Zelkor::EV_TCP_ESTABLISHED) established_ = true;
  if (ev.event == Zelkor::EV_ERROR) {
    failed_ = true;
    errorValue_ = ev.value;
  }
  cv_.notify_all();
}

void CatHost::PrintPacket(const Zelkor::Packet& packet) {
  const uint8_t* data = packet.data;
  uint32_t len = packet.data ? packet.len : 0;
  if (udp_) {
    PrintLine("datagram len=" + std::to_string(len) + " from=" +
              DottedAddress(packet.addr.sin_addr.s_addr) + ":" +
 std::to_string(PortOf(packet.addr)) + " body=" + QuotedBytes(data, len));
    return;
  }
  if (len < kHeaderSize) {
    PrintLine("segment of " + std::to_string(len) + " bytes, shorter than a header: " +
              QuotedBytes(data, len));
    return;
  }
  uint32_t segLen = Le32(data);
  std::string line = "segment len=" + std::to_string(segLen) + " uri=" + std::to_string(Le32(data + 4)) +
                     " res=" + std::to_string(data[8] | data[9] << 8) +
                     " body=" + QuotedBytes(data + kHeaderSize, len - kHeaderSize);
  if (segLen != len) line += " (packet holds " + std::to_string(len) + " bytes)";
  PrintLine(line);
}

void CatHost::MatchEcho(const Zelkor::Packet& packet) {
  std::lock_guard<std::mutex> lock(mu_);
  uint32_t len = packet.data ? packet.len : 0;
  if (!expected_.empty() && expected_.front().size() == len &&
      (len == 0 || std::memcmp(expected_.front().data(), packet.data, len) == 0)) {
    expected_.pop_front();
    return;
  }
  // A peer may send packets of its own; a damaged echo shows anyway as the
  // expectation it leaves unmet.
  ++unexpected_;
  PrintError(expected_.empty() ? "packet received while no echo was expected"
                               : "packet received is not the next expected echo");
}

bool CatHost::CollapsePartial(const Zelkor::ConnEvent& ev) {
  std::lock_guard<std::mutex> lock(mu_);
  bool partial = ev.event == Zelkor::EV_RECV_PARTIAL;
  if (partial && lastPartial_) {
    ++partialRepeats_;
    return true;
  }
  PrintRepeatsLocked();
  lastPartial_ = partial;
  return false;
}

void CatHost::FlushRepeats() {
  std::lock_guard<std::mutex> lock(mu_);
  PrintRepeatsLocked();
}

void CatHost::PrintRepeatsLocked() {
  if (partialRepeats_ > 0)
    PrintLine("event EV_RECV_PARTIAL repeated " + std::to_string(partialRepeats_) + " more time(s)");
  partialRepeats_ = 0;
}

CatHost::Outcome CatHost::WaitConnected() {
  std::unique_lock<std::mutex> lock(mu_);
  cv_.wait(lock, [&] { return connected_ || failed_; });
  return failed_ ? Outcome::kFailed : Outcome::kConnected;
}

void CatHost::Expect(std::vector<uint8_t> bytes) {
  std::lock_guard<std::mutex> lock(mu_);
  expected_.push_back(std::move(bytes));
}

void CatHost::Unexpect() {
  std::lock_guard<std::mutex> lock(mu_);
  if (!expected_.empty()) expected_.pop_back();
}

bool CatHost::WaitEchoes(int ms) {
  std::unique_lock<std::mutex> lock(mu_);
  cv_.wait_for(lock, std::chrono::milliseconds(ms), [&] { return expected_.empty() || failed_; });
  return expected_.empty() && !failed_;
}

bool CatHost::failed() {
  std::lock_guard<std::mutex> lock(mu_);
  return failed_;
}

size_t CatHost::missing() {
  std::lock_guard<std::mutex> lock(mu_);
  return expected_.size();
}

bool CatHost::connected() {
  std::lock_guard<std::mutex> lock(mu_);
  return connected_;
}

bool CatHost::established() {
  std::lock_guard<std::mutex> lock(mu_);
  return established_;
}

int CatHost::errorValue() {
  std::lock_guard<std::mutex> lock(mu_);
  return errorValue_;
}

size_t CatHost::unexpected() {
  std::lock_guard<std::mutex> lock(mu_);
  return unexpected_;
}

}  // namespace ZelkorCat
