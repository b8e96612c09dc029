// cast_group.h - a broadcast: one packet per segment, passed to ConnSend on
// every member connection (plain and encrypted TCP, UDP), from the members'
// own host threads, while other members' sends of it are under way. The
// group keeps the host's reference of each packet until every member has
// sent it, or will not.
//
// Threads: any worker; everything is guarded by one mutex. The packet a
// member holds between Take and Sent stays alive: it is released only once
// every member has called Sent for it or Retire before it.
#ifndef ZELKOR_SOAK_CAST_GROUP_H
#define ZELKOR_SOAK_CAST_GROUP_H

#include <cstdint>
#include <map>
#include <mutex>

#include "soak_stats.h"
#include "zelkor.h"

namespace ZelkorSoak {

class CastGroup {
 public:
  // `members`: how many sessions share the stream; `addr`: written into
  // every packet's addr (zero: UDP sends go to the default peer).
  CastGroup(int members, const sockaddr_in& addr, SoakStats* stats) : members_(members), addr_(addr), stats_(stats) {}
  ~CastGroup();
  CastGroup(const CastGroup&) = delete;
  CastGroup& operator=(const CastGroup&) = delete;

  // The packet of segment `seq` (len bytes of (tag, seed)), made by the
  // first member that asks; null when PacketAlloc failed.
  Zelkor::Packet* Take(uint32_t seq, uint32_t len, uint32_t tag, uint64_t seed);
  // The member has made its last send of segment `seq` (or given up on it).
  void Sent(uint32_t seq);
  // The member ends; it will not send segment `fromSeq` or any later one.
  void Retire(uint32_t fromSeq);

 private:
  struct Entry {
    Zelkor::Packet* packet;
    int owed;  // members that have still to send it
  };
  void Drop(std::map<uint32_t, Entry>::iterator it);  // under mutex_

  const int members_;
  const sockaddr_in addr_;
  SoakStats* stats_;
  std::mutex mutex_;
  std::map<uint32_t, Entry> entries_;
  int retired_ = 0;
};

}  // namespace ZelkorSoak

#endif  // ZELKOR_SOAK_CAST_GROUP_H
