#pragma once

// NotifySocketReader: reads the sockets that BlueZ's AcquireNotify hands out (SOCK_SEQPACKET, one
// notification per datagram) on one thread of its own, and hands each datagram to the callback
// registered with its socket.
//
// - add(fd, callback): takes ownership of `fd`; `callback(bytes)` runs on the reader thread for
//   every datagram, in order. When the peer closes the socket (link lost, notifications switched
//   off by the daemon) the socket is closed and forgotten without a call.
// - remove(fd): closes the socket; no callback for it starts after remove has returned (one may
//   be running on the reader thread when remove is called from elsewhere).
// - Callbacks must not block and must not call add or remove (they post work elsewhere).
// - The destructor stops the thread and closes every socket. Thread-safe otherwise.

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

namespace moxell::bluetooth::bluez {

class NotifySocketReader {
 public:
  using Callback = std::function<void(std::vector<std::uint8_t>)>;

  NotifySocketReader();
  ~NotifySocketReader();
  NotifySocketReader(const NotifySocketReader&) = delete;
  NotifySocketReader& operator=(const NotifySocketReader&) = delete;

  void add(int fd, Callback callback);
  void remove(int fd);

 private:
  void run();
  void wake();

  int wakeFd_ = -1;
  std::mutex mutex_;
  std::map<int, Callback> sockets_;
  bool stopping_ = false;
  // Serialises callbacks with remove(): held while a callback runs and while remove closes.
  std::mutex dispatch_;
  std::thread thread_;
};

}  // namespace moxell::bluetooth::bluez
