#include "platform/bluetooth/bluez/NotifySocketReader.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <utility>

namespace moxell::bluetooth::bluez {

namespace {

// The smallest ATT MTU: a socket whose MTU is reported smaller still gets a buffer this long.
constexpr std::size_t minimumDatagram = 23;

}  // namespace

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
  for (const auto& [token, socket] : sockets_) ::close(socket.fd);
  if (wakeFd_ >= 0) ::close(wakeFd_);
}

NotifySocketReader::Token NotifySocketReader::add(int fd, std::size_t maximumDatagram, Callback onDatagram,
                                                  ClosedCallback onClosed) {
  Token token = 0;
  {
    std::lock_guard lock(mutex_);
    token = nextToken_++;
    sockets_.emplace(token, Socket{fd, std::max(maximumDatagram, minimumDatagram), std::move(onDatagram),
                                   std::move(onClosed)});
  }
  wake();
  return token;
}

void NotifySocketReader::remove(Token token) {
  std::lock_guard dispatch(dispatch_);
  int fd = -1;
  {
    std::lock_guard lock(mutex_);
    auto it = sockets_.find(token);
    if (it != sockets_.end()) {
      fd = it->second.fd;
      sockets_.erase(it);
    }
  }
  if (fd >= 0) ::close(fd);
  wake();
}

void NotifySocketReader::wake() {
  const std::uint64_t one = 1;
  if (wakeFd_ >= 0) [[maybe_unused]] auto written = ::write(wakeFd_, &one, sizeof one);
}

void NotifySocketReader::run() {
  std::vector<std::uint8_t> buffer;
  // Kept across polls (one per datagram at a headset's pace): refilled, not reallocated.
  std::vector<pollfd> fds;
  std::vector<Token> tokens;
  for (;;) {
    fds.assign({{wakeFd_, POLLIN, 0}});
    tokens.assign({0});
    {
      std::lock_guard lock(mutex_);
      if (stopping_) return;
      for (const auto& [token, socket] : sockets_) {
        fds.push_back({socket.fd, POLLIN, 0});
        tokens.push_back(token);
      }
    }
    if (::poll(fds.data(), fds.size(), -1) < 0 && errno != EINTR) return;
    if (fds[0].revents != 0) {
      std::uint64_t count = 0;
      [[maybe_unused]] auto read = ::read(wakeFd_, &count, sizeof count);
    }
    for (std::size_t i = 1; i < fds.size(); ++i) {
      if (fds[i].revents == 0) continue;
      std::lock_guard dispatch(dispatch_);
      Socket* found = nullptr;
      {
        std::lock_guard lock(mutex_);
        // Looked up by token: a socket removed since the poll began is gone, also when a new
        // socket now carries its descriptor's number.
        auto it = sockets_.find(tokens[i]);
        if (it == sockets_.end()) continue;
        found = &it->second;
      }
      // Read in place, not copied per datagram: only remove() (which waits for dispatch_, held
      // here) and this thread erase an entry, and add() inserting leaves map nodes where they are.
      const Socket& socket = *found;
      buffer.resize(socket.maximumDatagram);
      iovec io{buffer.data(), buffer.size()};
      msghdr message{};
      message.msg_iov = &io;
      message.msg_iovlen = 1;
      const ssize_t n = ::recvmsg(socket.fd, &message, MSG_DONTWAIT);
      const bool closed = (fds[i].revents & (POLLHUP | POLLERR | POLLNVAL)) != 0;
      if (n > 0 || (n == 0 && !closed)) {
        // A cut datagram is not the notification the headset sent: dropped whole.
        if ((message.msg_flags & MSG_TRUNC) != 0) continue;
        socket.onDatagram(tokens[i], std::vector<std::uint8_t>(buffer.begin(), buffer.begin() + n));
      } else if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
        const int fd = socket.fd;
        ClosedCallback onClosed = std::move(found->onClosed);  // the entry goes below
        {
          std::lock_guard lock(mutex_);
          sockets_.erase(tokens[i]);
        }
        ::close(fd);
        onClosed(tokens[i]);
      }
    }
  }
}

}  // namespace moxell::bluetooth::bluez
