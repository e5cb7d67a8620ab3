/*
 * One thread polls an eventfd together with the registered sockets and passes received datagrams
 * to their callbacks. add, remove and the destructor change shared state under mutex_, then write
 * to the eventfd so that the blocked poll returns and the state is read afresh. Where both locks
 * are held, dispatch_ is taken before mutex_.
 */
#include "platform/bluetooth/bluez/NotifySocketReader.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>

namespace moxell::bluetooth::bluez {

NotifySocketReader::NotifySocketReader() : wakeFd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
  thread_ = std::thread([this] { run(); });
}

NotifySocketReader::~NotifySocketReader() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake();
  thread_.join();
  for (const auto& [fd, callback] : sockets_) ::close(fd);
  if (wakeFd_ >= 0) ::close(wakeFd_);
}

void NotifySocketReader::add(int fd, Callback callback) {
  {
    std::lock_guard lock(mutex_);
    sockets_.insert_or_assign(fd, std::move(callback));
  }
  wake();
}

void NotifySocketReader::remove(int fd) {
  // Waits for a running callback to finish; a callback calling remove would block on itself here.
  std::lock_guard dispatch(dispatch_);
  bool owned = false;
  {
    std::lock_guard lock(mutex_);
    owned = sockets_.erase(fd) > 0;
  }
  if (owned) ::close(fd);
  wake();
}

void NotifySocketReader::wake() {
  const std::uint64_t one = 1;
  if (wakeFd_ >= 0) [[maybe_unused]] auto written = ::write(wakeFd_, &one, sizeof one);
}

void NotifySocketReader::run() {
  // Large enough for any ATT notification (MTU at most 517).
  std::array<std::uint8_t, 1024> buffer{};
  for (;;) {
    std::vector<pollfd> fds{{wakeFd_, POLLIN, 0}};
    {
      std::lock_guard lock(mutex_);
      if (stopping_) return;
      for (const auto& [fd, callback] : sockets_) fds.push_back({fd, POLLIN, 0});
    }
    if (::poll(fds.data(), fds.size(), -1) < 0 && errno != EINTR) return;
    if (fds[0].revents != 0) {
      std::uint64_t count = 0;
      // Resets the counter, merging several wakes; left unread, it would make every later poll
      // return at once.
      [[maybe_unused]] auto read = ::read(wakeFd_, &count, sizeof count);
    }
    for (std::size_t i = 1; i < fds.size(); ++i) {
      if (fds[i].revents == 0) continue;
      std::lock_guard dispatch(dispatch_);
      Callback callback;
      {
        std::lock_guard lock(mutex_);
        auto it = sockets_.find(fds[i].fd);
        if (it == sockets_.end()) continue;  // removed since the poll began
        // Copied so that mutex_ is free during the call and add need not wait for it.
        callback = it->second;
      }
      const ssize_t n = ::recv(fds[i].fd, buffer.data(), buffer.size(), MSG_DONTWAIT);
      const bool closed = (fds[i].revents & (POLLHUP | POLLERR | POLLNVAL)) != 0;
      // Data goes before a hang-up: a datagram still queued is delivered, and the socket is closed
      // in a later round.
      if (n > 0 || (n == 0 && !closed)) {
        callback(std::vector<std::uint8_t>(buffer.begin(), buffer.begin() + n));
      } else if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
        std::lock_guard lock(mutex_);
        sockets_.erase(fds[i].fd);
        ::close(fds[i].fd);
      }
    }
  }
}

}  // namespace moxell::bluetooth::bluez
