// cast_group.cpp - the packets of a broadcast.
#include "cast_group.h"

#include "soak_segment.h"

namespace ZelkorSoak {

using namespace Zelkor;

CastGroup::~CastGroup() {
  // Every member retires when it ends, so nothing is left; a packet left
  // here is the soak's own fault, reported rather than hidden.
  for (auto& [seq, e] : entries_) {
    stats_->NoteMismatch("broadcast packet " + std::to_string(seq) + " left by its members");
    PacketRelease(e.packet);
  }
}

Packet* CastGroup::Take(uint32_t seq, uint32_t len, uint32_t tag, uint64_t seed) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = entries_.find(seq);
  if (it != entries_.end()) return it->second.packet;
  Packet* packet = PacketAlloc(len);
  if (!packet) return nullptr;
  FillSegment(packet->data, len, tag, seed, seq);
  packet->addr = addr_;
  entries_.emplace(seq, Entry{packet, members_ - retired_});
  return packet;
}

void CastGroup::Sent(uint32_t seq) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = entries_.find(seq);
  if (it == entries_.end()) return;
  if (--it->second.owed <= 0) Drop(it);
}

void CastGroup::Retire(uint32_t fromSeq) {
  std::lock_guard<std::mutex> lock(mutex_);
  ++retired_;
  for (auto it = entries_.lower_bound(fromSeq); it != entries_.end();) {
    auto next = std::next(it);
    if (--it->second.owed <= 0) Drop(it);
    it = next;
  }
}

void CastGroup::Drop(std::map<uint32_t, Entry>::iterator it) {
  PacketRelease(it->second.packet);
  entries_.erase(it);
}

}  // namespace ZelkorSoak
