#pragma once

// NotifySocketReader: reads the sockets that BlueZ's AcquireNotify hands out (SOCK_SEQPACKET, one
// notification per datagram) on one thread of its own, and hands each datagram to the callback
// registered with its socket.
//
// Sockets are named by the Token add() returns, never by their descriptor: Linux gives a closed
// descriptor's number to the next socket opened, so a number outlives the socket it named. A
// token is never handed out twice; a token whose socket is gone names nothing.
//
// - add(fd, maximumDatagram, onDatagram, onClosed): takes ownership of `fd`; `onDatagram(token,
//   bytes)` runs on the reader thread for every datagram, in order. A datagram longer than
//   `maximumDatagram` bytes (the AcquireNotify MTU: no notification is longer) arrives cut: it
//   is dropped, never delivered. When the peer closes the socket (link lost, notifications
//   switched off by the daemon or another client) or reading it fails, the socket is closed and
//   forgotten, then `onClosed(token)` runs on the reader thread.
// - remove(token): closes the socket; no callback for it starts after remove has returned (one
//   may be running on the reader thread when remove is called from elsewhere), and onClosed is
//   not called. A token whose socket is already gone is ignored.
// - Callbacks must not block and must not call add or remove (they post work elsewhere).
// - The destructor stops the thread and closes every socket. Thread-safe otherwise.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

namespace moxell::bluetooth::bluez {

class NotifySocketReader {
 public:
  using Token = std::uint64_t;
  using Callback = std::function<void(Token, std::vector<std::uint8_t>)>;
  using ClosedCallback = std::function<void(Token)>;

  NotifySocketReader();
  ~NotifySocketReader();
  NotifySocketReader(const NotifySocketReader&) = delete;
  NotifySocketReader& operator=(const NotifySocketReader&) = delete;

  Token add(int fd, std::size_t maximumDatagram, Callback onDatagram, ClosedCallback onClosed);
  void remove(Token token);

 private:
  struct Socket {
    int fd = -1;
    std::size_t maximumDatagram = 0;
    Callback onDatagram;
    ClosedCallback onClosed;
  };

  void run();
  void wake();

  int wakeFd_ = -1;
  std::mutex mutex_;
  std::map<Token, Socket> sockets_;
  Token nextToken_ = 1;
  bool stopping_ = false;
  // Serialises callbacks with remove(): held while a callback runs and while remove closes.
  std::mutex dispatch_;
  std::thread thread_;
};

}  // namespace moxell::bluetooth::bluez
