// echo_conn.h - one TCP connection of the echo server: cuts the byte stream
// into segments by their length field and writes every complete segment back.
// An encrypted connection first answers the key request, then decrypts what
// it reads and encrypts what it echoes, each direction with its own RC4 state.
//
// Owned and driven by one EchoWorker thread.
#ifndef ZELKOR_BENCH_ECHO_CONN_H
#define ZELKOR_BENCH_ECHO_CONN_H

#include <stdint.h>

#include <memory>

#include "rc4_stream.h"

namespace bench {

class EchoConn {
 public:
  EchoConn(int fd, bool crypt);
  ~EchoConn();  // closes the socket
  EchoConn(const EchoConn&) = delete;
  EchoConn& operator=(const EchoConn&) = delete;

  int Fd() const { return fd_; }
  // One read, then one write of what became complete. False: close it.
  bool OnReadable();
  // Writes what is still pending. False: close it.
  bool OnWritable() { return Flush(); }
  // Echoed bytes wait for the socket: stop reading until they are out.
  bool WantsWrite() const { return head_ < scan_; }
  // The interest registered with epoll (kept by the worker).
  bool writing = false;

 private:
  struct Cipher {
    Rc4Stream recv;
    Rc4Stream send;
  };

  bool MakeRoom();
  bool AnswerKey();
  bool CutSegments();
  bool Flush();

  int fd_;
  bool awaitingKey_;                // encrypted, key request not answered yet
  std::unique_ptr<Cipher> cipher_;  // set once the key is agreed
  std::unique_ptr<uint8_t[]> buf_;  // made at the first read
  uint32_t cap_ = 0;
  uint32_t head_ = 0;  // first byte not yet written back
  uint32_t scan_ = 0;  // end of the complete segments
  uint32_t tail_ = 0;  // end of the bytes read
};

}  // namespace bench

#endif  // ZELKOR_BENCH_ECHO_CONN_H
