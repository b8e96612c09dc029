// echo_conn.cpp - read, cut, echo; the key exchange of encrypted connections.
#include "echo_conn.h"

#include <errno.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <vector>

#include "key_exchange.h"
#include "segment_pattern.h"

namespace bench {
namespace {

constexpr uint32_t kInitialBuffer = 256 * 1024;
constexpr uint32_t kMinSegment = 10;
constexpr uint32_t kMaxSegment = 0x800000;

}  // namespace

EchoConn::EchoConn(int fd, bool crypt) : fd_(fd), awaitingKey_(crypt) {}

EchoConn::~EchoConn() { close(fd_); }

bool EchoConn::OnReadable() {
  if (WantsWrite()) return true;  // the worker reads again once the echo is out
  if (!MakeRoom()) return false;
  ssize_t n = read(fd_, buf_.get() + tail_, cap_ - tail_);
  if (n == 0) return false;
  if (n < 0) return errno == EAGAIN || errno == EINTR;
  if (cipher_) cipher_->recv.Apply(buf_.get() + tail_, size_t(n));
  tail_ += uint32_t(n);
  if (awaitingKey_ && !AnswerKey()) return false;
  if (awaitingKey_) return true;
  return CutSegments() && Flush();
}

// Makes room behind tail_: the buffer on first use, the partial segment moved
// to the front, or a larger buffer when one segment does not fit.
bool EchoConn::MakeRoom() {
  if (!buf_) {
    buf_.reset(new uint8_t[kInitialBuffer]);
    cap_ = kInitialBuffer;
  }
  if (tail_ < cap_) return true;
  if (scan_ > 0) {
    memmove(buf_.get(), buf_.get() + scan_, tail_ - scan_);
    tail_ -= scan_;
    head_ = scan_ = 0;
    if (tail_ < cap_) return true;
  }
  uint32_t need = SegmentLength(buf_.get());  // a whole buffer holds at least 4 bytes
  if (need > kMaxSegment) return false;
  uint32_t cap = cap_ * 2 > need ? cap_ * 2 : need;
  std::unique_ptr<uint8_t[]> bigger(new uint8_t[cap]);
  memcpy(bigger.get(), buf_.get(), tail_);
  buf_ = std::move(bigger);
  cap_ = cap;
  return true;
}

bool EchoConn::AnswerKey() {
  std::vector<uint8_t> reply;
  uint8_t key[kRc4KeySize];
  int used = AnswerKeyRequest(buf_.get() + scan_, tail_ - scan_, reply, key);
  if (used <= 0) return used == 0;
  if (send(fd_, reply.data(), reply.size(), MSG_NOSIGNAL) != ssize_t(reply.size())) return false;
  cipher_.reset(new Cipher);
  cipher_->recv.SetKey(key, kRc4KeySize);
  cipher_->send.SetKey(key, kRc4KeySize);
  awaitingKey_ = false;
  head_ = scan_ = scan_ + uint32_t(used);
  cipher_->recv.Apply(buf_.get() + scan_, tail_ - scan_);  // already cipher text
  return true;
}

bool EchoConn::CutSegments() {
  uint32_t from = scan_;
  while (tail_ - scan_ >= 4) {
    uint32_t len = SegmentLength(buf_.get() + scan_);
    if (len < kMinSegment || len > kMaxSegment) return false;
    if (tail_ - scan_ < len) break;
    scan_ += len;
  }
  if (cipher_) cipher_->send.Apply(buf_.get() + from, scan_ - from);
  return true;
}

bool EchoConn::Flush() {
  if (head_ < scan_) {
    ssize_t n = send(fd_, buf_.get() + head_, scan_ - head_, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0) return errno == EAGAIN || errno == EINTR;
    head_ += uint32_t(n);
  }
  if (head_ == scan_ && scan_ == tail_) head_ = scan_ = tail_ = 0;
  return true;
}

}  // namespace bench
