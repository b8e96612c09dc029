// readiness_loop.cpp - the epoll and WSAPoll forms of the readiness loop.
#include "readiness_loop.h"

#ifndef _WIN32
#include <sys/epoll.h>
#include <unistd.h>
#endif

#include <cerrno>
#include <cstring>

namespace ZelkorPeer {

#ifdef _WIN32

namespace {

SHORT PollBits(uint32_t interest) {
  return static_cast<SHORT>(((interest & ReadinessLoop::kRead) ? POLLRDNORM : 0) |
                            ((interest & ReadinessLoop::kWrite) ? POLLWRNORM : 0));
}

}  // namespace

ReadinessLoop::~ReadinessLoop() = default;

bool ReadinessLoop::Open(std::string*) { return true; }

bool ReadinessLoop::Add(PeerSocket s, uint32_t interest, void* tag, std::string*) {
  index_[s] = polled_.size();
  WSAPOLLFD entry{};
  entry.fd = s;
  entry.events = PollBits(interest);
  polled_.push_back(entry);
  tags_.push_back(tag);
  return true;
}

void ReadinessLoop::Modify(PeerSocket s, uint32_t interest, void* tag) {
  auto it = index_.find(s);
  if (it == index_.end()) return;
  polled_[it->second].events = PollBits(interest);
  tags_[it->second] = tag;
}

void ReadinessLoop::Remove(PeerSocket s) {
  auto it = index_.find(s);
  if (it == index_.end()) return;
  size_t at = it->second;
  index_.erase(it);
  if (at + 1 != polled_.size()) {
    polled_[at] = polled_.back();
    tags_[at] = tags_.back();
    index_[polled_[at].fd] = at;
  }
  polled_.pop_back();
  tags_.pop_back();
}

bool ReadinessLoop::Wait(int timeoutMs, std::vector<Event>* out, std::string* error) {
  out->clear();
  if (polled_.empty()) {
    Sleep(timeoutMs < 0 ? 100 : static_cast<DWORD>(timeoutMs));
    return true;
  }
  int n = WSAPoll(polled_.data(), static_cast<ULONG>(polled_.size()), timeoutMs);
  if (n < 0) {
    *error = "WSAPoll: " + NetErrorText(NetError());
    return false;
  }
  for (size_t i = 0; i < polled_.size() && n > 0; ++i) {
    SHORT got = polled_[i].revents;
    if (got == 0) continue;
    --n;
    uint32_t events = 0;
    if (got & (POLLRDNORM | POLLRDBAND)) events |= kRead;
    if (got & POLLWRNORM) events |= kWrite;
    if (got & (POLLHUP | POLLERR | POLLNVAL)) {
      events |= kHangup;
      // A hang-up of a socket being read shows as the end of the stream or an
      // error on the next read, as with epoll.
      if (polled_[i].events & POLLRDNORM) events |= kRead;
    }
    out->push_back(Event{tags_[i], events});
  }
  return true;
}

#else

namespace {

uint32_t EpollBits(uint32_t interest) {
  return ((interest & ReadinessLoop::kRead) ? EPOLLIN : 0u) |
         ((interest & ReadinessLoop::kWrite) ? EPOLLOUT : 0u);
}

}  // namespace

ReadinessLoop::~ReadinessLoop() {
  if (epoll_ >= 0) close(epoll_);
}

bool ReadinessLoop::Open(std::string* error) {
  epoll_ = epoll_create1(EPOLL_CLOEXEC);
  if (epoll_ >= 0) return true;
  *error = std::string("epoll_create1: ") + std::strerror(errno);
  return false;
}

bool ReadinessLoop::Add(PeerSocket s, uint32_t interest, void* tag, std::string* error) {
  epoll_event ev{};
  ev.events = EpollBits(interest);
  ev.data.ptr = tag;
  if (epoll_ctl(epoll_, EPOLL_CTL_ADD, s, &ev) == 0) return true;
  *error = std::string("epoll_ctl: ") + std::strerror(errno);
  return false;
}

void ReadinessLoop::Modify(PeerSocket s, uint32_t interest, void* tag) {
  epoll_event ev{};
  ev.events = EpollBits(interest);
  ev.data.ptr = tag;
  epoll_ctl(epoll_, EPOLL_CTL_MOD, s, &ev);
}

// Closing the descriptor takes it out of the epoll set.
void ReadinessLoop::Remove(PeerSocket) {}

bool ReadinessLoop::Wait(int timeoutMs, std::vector<Event>* out, std::string* error) {
  epoll_event events[256];
  out->clear();
  int n = epoll_wait(epoll_, events, 256, timeoutMs);
  if (n < 0) {
    if (errno == EINTR) return true;
    *error = std::string("epoll_wait: ") + std::strerror(errno);
    return false;
  }
  for (int i = 0; i < n; ++i) {
    uint32_t got = events[i].events;
    uint32_t bits = ((got & EPOLLIN) ? kRead : 0u) | ((got & EPOLLOUT) ? kWrite : 0u) |
                    ((got & (EPOLLERR | EPOLLHUP)) ? kHangup : 0u);
    out->push_back(Event{events[i].data.ptr, bits});
  }
  return true;
}

#endif

}  // namespace ZelkorPeer
