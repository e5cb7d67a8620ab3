/*
 * Plays the org.bluez service on a given bus, with simulated headsets behind its device and GATT
 * objects, and can be told to fail, delay or withhold calls. sdbus-c++'s loop thread receives the
 * method calls and passes them through Impl::queue to one Worker thread, which applies faults,
 * talks to the headset, replies and emits signals. Headset notifications, client hang-ups and most
 * of the test's own commands are posted to the same worker, so their effects have one order. State
 * that several threads read sits behind Impl::mutex. The property getters take that mutex and run
 * while a PropertiesChanged signal is built, so signals are emitted after it is released.
 */
#include "tests/bluez/support/BluezTestDaemon.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <functional>
#include <map>
#include <mutex>
#include <thread>
#include <utility>

#include <sdbus-c++/sdbus-c++.h>

#include "platform/bluetooth/Uuid.h"
#include "sim/GattProfile.h"
#include "sim/HeadsetLink.h"

namespace moxell::testing {

namespace {

constexpr const char* adapterInterface = "org.bluez.Adapter1";
constexpr const char* deviceInterface = "org.bluez.Device1";
constexpr const char* serviceInterface = "org.bluez.GattService1";
constexpr const char* characteristicInterface = "org.bluez.GattCharacteristic1";

using VariantMap = std::map<std::string, sdbus::Variant>;

// BlueZ's 128-bit lower-case text of a uuid written in any accepted form.
std::string bluezUuid(const std::string& text) {
  // Text that does not parse as a uuid is passed on as it is, only lower-cased. Comparing two
  // results of this function therefore matches the same uuid written in different forms.
  std::optional<bluetooth::Uuid> uuid = bluetooth::Uuid::fromString(text);
  std::string out = uuid ? uuid->toString() : text;
  // The parameter is unsigned char because std::tolower is undefined for negative values, which a
  // plain char can hold.
  std::ranges::transform(out, out.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

// One thread running queued work in time order (ties in the order queued).
class Worker {
 public:
  // The thread starts inside the constructor and uses the other members at once, which is why
  // thread_ is declared last.
  Worker() : thread_([this] { run(); }) {}
  ~Worker() { stop(); }

  // The delay counts from the moment of posting. Work may post more work, since run() holds no
  // lock while it executes an item. After stop() the item is dropped without running.
  void post(std::uint64_t delayMs, std::function<void()> work) {
    std::lock_guard lock(mutex_);
    if (stopping_) return;
    // The sequence number breaks ties and keeps keys unique: two items due at the same instant
    // get, say, (t, 4) and (t, 5) and run in that order. Without it the map would refuse the
    // second.
    due_.emplace(std::pair(std::chrono::steady_clock::now() + std::chrono::milliseconds(delayMs), next_++),
                 std::move(work));
    // The new item may be due before the one the thread is sleeping for, so the thread has to look
    // at the front of the map again.
    wake_.notify_one();
  }
  // Waits for the item being run and discards those still queued. A second call returns early, so
  // the destructor may follow an explicit stop(). It must not be called from queued work, which
  // would make the thread join itself.
  void stop() {
    {
      std::lock_guard lock(mutex_);
      if (stopping_) return;
      stopping_ = true;
      wake_.notify_one();
    }
    // Joined with the mutex released: run() needs it once more to see stopping_ and leave.
    thread_.join();
    // No lock is needed here: the thread is gone, and post() turns back at stopping_ before
    // touching the map.
    due_.clear();
  }

 private:
  void run() {
    std::unique_lock lock(mutex_);
    // Each pass starts again from the front of the map, so a spurious wake-up, an earlier item or
    // a stop during a wait needs no special handling.
    while (!stopping_) {
      if (due_.empty()) {
        wake_.wait(lock);
        continue;
      }
      auto first = due_.begin();
      if (first->first.first > std::chrono::steady_clock::now()) {
        // Sleeps until the first item is due, or until post() or stop() wakes it sooner.
        wake_.wait_until(lock, first->first.first);
        continue;
      }
      // Taken out of the map before unlocking, because a post() made meanwhile changes the map.
      std::function<void()> work = std::move(first->second);
      due_.erase(first);
      lock.unlock();
      work();
      // Destroyed unlocked: the work may hold bus objects, whose release takes sdbus-c++'s lock.
      work = nullptr;
      lock.lock();
    }
  }

  std::mutex mutex_;
  std::condition_variable wake_;
  std::map<std::pair<std::chrono::steady_clock::time_point, std::uint64_t>, std::function<void()>> due_;
  std::uint64_t next_ = 0;
  bool stopping_ = false;
  std::thread thread_;
};

// The daemon's end of an AcquireNotify socket, closed so that the client sees the hang-up at
// once (also while the hang-up watcher still holds its duplicate).
void closeDaemonEnd(int fd) {
  ::shutdown(fd, SHUT_RDWR);
  ::close(fd);
}

// Notices a client closing its end of an AcquireNotify socket, as bluetoothd's io watch does.
// It polls duplicates of the daemon's ends, so the worker may close its own at any time; each
// socket is named by a token, never by its reusable descriptor number. `onHangUp` runs on the
// watcher's thread.
class HangUpWatcher {
 public:
  // Members are initialised in the order they are declared, so the callback, the eventfd and the
  // mutex exist before the thread starts to use them.
  explicit HangUpWatcher(std::function<void(std::uint64_t)> onHangUp)
      : onHangUp_(std::move(onHangUp)), wakeFd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)), thread_([this] { run(); }) {}
  // The thread sits in a poll without a timeout, so it must be woken to notice stopping_. The
  // descriptors are closed after the join, when nothing polls them any more.
  ~HangUpWatcher() {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    wake();
    thread_.join();
    for (const auto& [token, fd] : watched_) ::close(fd);
    // Sockets handed over by watch() that the thread had not yet taken into watched_.
    for (const auto& [token, fd] : added_) ::close(fd);
    ::close(wakeFd_);
  }
  // The thread captures `this` and the destructor closes the descriptors, so a copy would have
  // neither a thread of its own nor descriptors of its own.
  HangUpWatcher(const HangUpWatcher&) = delete;
  HangUpWatcher& operator=(const HangUpWatcher&) = delete;

  // The caller keeps ownership of `fd`; the watcher owns the duplicate made here. Tokens start at
  // 1, which leaves 0, the default of Characteristic::acquiredToken, for "no socket".
  std::uint64_t watch(int fd) {
    std::uint64_t token = 0;
    {
      std::lock_guard lock(mutex_);
      token = ++next_;
      added_.emplace_back(token, ::fcntl(fd, F_DUPFD_CLOEXEC, 0));
    }
    // The poll under way does not know the new descriptor. Without the wake-up it would be watched
    // only after some other event.
    wake();
    return token;
  }

 private:
  void wake() {
    // An eventfd takes writes of exactly eight bytes and adds them to its counter, so several
    // wake-ups before the next read merge into one.
    const std::uint64_t one = 1;
    [[maybe_unused]] auto written = ::write(wakeFd_, &one, sizeof one);
  }
  void run() {
    for (;;) {
      {
        std::lock_guard lock(mutex_);
        if (stopping_) return;
        // From here on the pass works on watched_ alone, which no other thread touches while this
        // one runs, so polling and closing need no lock.
        for (const auto& [token, fd] : added_) watched_.emplace(token, fd);
        added_.clear();
      }
      // The poll set is rebuilt on each pass. Entry 0 is the eventfd, and the filler token 0 keeps
      // `tokens` and `fds` at the same index.
      std::vector<pollfd> fds{{wakeFd_, POLLIN, 0}};
      std::vector<std::uint64_t> tokens{0};
      for (const auto& [token, fd] : watched_) {
        fds.push_back({fd, 0, 0});  // POLLHUP and POLLERR are reported unasked
        tokens.push_back(token);
      }
      // An interrupted poll leaves nothing to evaluate; the next pass polls again.
      if (::poll(fds.data(), fds.size(), -1) < 0) continue;
      if (fds[0].revents & POLLIN) {
        // Reading resets the counter. If it stayed above zero, poll would return at once every
        // time and the thread would spin.
        std::uint64_t count = 0;
        [[maybe_unused]] auto read = ::read(wakeFd_, &count, sizeof count);
      }
      // A socket also shows up here when the daemon itself ended it, since closeDaemonEnd shuts
      // the connection down for the duplicate too. That is how the duplicate gets closed in that
      // case, and Impl::hangUp then finds no socket with the token.
      for (std::size_t i = 1; i < fds.size(); ++i) {
        if ((fds[i].revents & (POLLHUP | POLLERR | POLLNVAL)) == 0) continue;
        ::close(watched_.at(tokens[i]));
        // Erased before the callback, so each token is reported at most once.
        watched_.erase(tokens[i]);
        onHangUp_(tokens[i]);
      }
    }
  }

  std::function<void(std::uint64_t)> onHangUp_;
  // Non-blocking, so that neither a read nor a write of the counter can hold up its thread.
  const int wakeFd_;
  std::mutex mutex_;
  bool stopping_ = false;
  std::uint64_t next_ = 0;
  // The hand-over from watch() to the watcher's thread, guarded by the mutex.
  std::vector<std::pair<std::uint64_t, int>> added_;
  std::map<std::uint64_t, int> watched_;  // the watcher's thread only
  // Declared last so that it starts after everything it uses has been initialised.
  std::thread thread_;
};

}  // namespace

// The call is answered with this error and its work is not done. An empty `characteristic` matches
// the method on any object.
BluezTestDaemon::Fault BluezTestDaemon::Fault::error(std::string method, std::string characteristic, std::string name,
                                                     std::string message) {
  return Fault{Kind::error, std::move(method), std::move(characteristic), std::move(name), std::move(message), 0};
}

// Delays the work itself, not just the answer: the headset sees the operation after delayMs. If
// the link drops first, the call fails and the work is skipped.
BluezTestDaemon::Fault BluezTestDaemon::Fault::late(std::string method, std::string characteristic,
                                                    std::uint64_t delayMs) {
  return Fault{Kind::late, std::move(method), std::move(characteristic), {}, {}, delayMs};
}

// The call is counted but its work is not done, and its reply object is kept unanswered until the
// daemon is destroyed.
BluezTestDaemon::Fault BluezTestDaemon::Fault::noReply(std::string method, std::string characteristic) {
  return Fault{Kind::noReply, std::move(method), std::move(characteristic), {}, {}, 0};
}

// The call is set aside until release() names its method, and only then counted and carried out.
BluezTestDaemon::Fault BluezTestDaemon::Fault::held(std::string method, std::string characteristic) {
  return Fault{Kind::held, std::move(method), std::move(characteristic), {}, {}, 0};
}

// Applies to Connect: the link is made and its signals go out, then it is ended before Connect is
// answered with success.
BluezTestDaemon::Fault BluezTestDaemon::Fault::linkLost() { return Fault{Kind::linkLost, "Connect", {}, {}, {}, 0}; }

namespace {

// Asks the bus for org.bluez, letting a later daemon take it over (`replace`: taking it over
// from the one owning it); true once this connection owns it.
bool ownBluezName(sdbus::IConnection& connection, bool replace) {
  // The flag and answer values of the bus's RequestName call. A plain request sends 0x1 | 0x4 =
  // 0x5, one with `replace` 0x7. Without doNotQueue the bus would put a refused connection in the
  // queue for the name, and it could become the owner later, unannounced to the caller.
  constexpr std::uint32_t allowReplacement = 0x1;
  constexpr std::uint32_t replaceExisting = 0x2;
  constexpr std::uint32_t doNotQueue = 0x4;
  constexpr std::uint32_t primaryOwner = 1;
  // The proxy has to use the daemon's own connection, because the bus gives the name to whichever
  // connection asks.
  auto bus = sdbus::createProxy(connection, "org.freedesktop.DBus", "/org/freedesktop/DBus");
  std::uint32_t answer = 0;
  // Blocks until the bus answers; a failed call throws sdbus::Error.
  bus->callMethod("RequestName")
      .onInterface("org.freedesktop.DBus")
      .withArguments(std::string("org.bluez"), allowReplacement | doNotQueue | (replace ? replaceExisting : 0))
      .storeResultsTo(answer);
  return answer == primaryOwner;
}

}  // namespace

// Owned by a shared_ptr, so that bus callbacks and queued work can hold weak references and do
// nothing once the daemon is gone. Methods that change links or reply to calls run on the worker.
// Entries of `devices` are erased only there, so a device found by one step of a piece of work is
// still present in its next step, although the mutex was released in between.
class BluezTestDaemon::Impl : public std::enable_shared_from_this<Impl> {
 public:
  struct Characteristic {
    std::string path;
    std::string uuid;  // the model's text
    std::uint8_t properties = 0;
    // The last value read, or notified by signal; what the Value property returns. Notifications
    // sent through a socket do not change it.
    Bytes value;
    // True for both ways of notifying. With a socket acquired the Notifying property still reads
    // false.
    bool notifying = false;
    int acquiredFd = -1;  // the daemon's end of the AcquireNotify socket
    std::uint64_t acquiredToken = 0;  // its hang-up watcher's name for it
  };
  struct Device;
  // Receives the headset's notifications and queues them for the worker.
  class Link : public sim::HeadsetLink {
   public:
    // Weak because the implementation owns the devices and each device owns its link: a strong
    // reference back would keep all of them alive for ever.
    Link(std::weak_ptr<Impl> impl, std::string address) : impl_(std::move(impl)), address_(std::move(address)) {}
    void onNotification(const std::string& characteristic, Bytes value) override {
      if (auto impl = impl_.lock()) {
        // Posted instead of handled here, so that notify() runs on the worker, after whatever call
        // is in progress there, whichever thread the headset reports from.
        impl->worker.post(0, [weak = impl_, address = address_, characteristic, value = std::move(value)] {
          if (auto impl = weak.lock()) impl->notify(address, characteristic, value);
        });
      }
    }

    // The headset ends the link itself (a restart after a firmware update).
    void onHeadsetDisconnect(const std::string&) override {
      if (auto impl = impl_.lock()) {
        impl->worker.post(0, [weak = impl_, address = address_] {
          // The device object stays exported, so a client can connect to it again.
          if (auto impl = weak.lock()) impl->endLink(address, false);
        });
      }
    }

   private:
    std::weak_ptr<Impl> impl_;
    std::string address_;
  };
  // What the daemon knows of one hosted headset. The entry outlives the bus object: a temporary
  // device that timed out keeps its entry with a null `object` and is exported again when it next
  // advertises.
  struct Device {
    std::string address;
    std::string path;
    bool random = false;
    bool malformed = false;
    std::shared_ptr<sim::HeadsetModel> headset;
    std::shared_ptr<Link> link;
    std::unique_ptr<sdbus::IObject> object;
    bool connected = false;
    bool resolved = false;
    std::int16_t rssi = -60;
    // Not empty after a link when the GATT cache is on; connect() takes that as the sign that the
    // attribute table need not be built again.
    std::vector<std::unique_ptr<sdbus::IObject>> gattObjects;
    std::map<std::string, std::string> servicePaths;  // path -> uuid
    std::vector<Characteristic> characteristics;
    // Also identifies a link: a disconnect timer armed for link 1 leaves link 2 alone.
    int links = 0;  // links made so far
    std::uint64_t advertisements = 0;  // advertisements so far (its object made or its RSSI changed)
    std::uint16_t mtu = 23;  // the last link's exchange
    // Disconnect calls answered when the disconnect timer has ended the link.
    std::vector<std::shared_ptr<sdbus::Result<>>> disconnects;
    // Calls waiting for a late reply, failed when the link drops.
    std::map<std::uint64_t, std::function<void(const sdbus::Error&)>> waiting;
  };

  // `this->options` is needed because the parameter of the same name has already been moved from.
  // `options` is declared before `powered`, so it is initialised first.
  explicit Impl(BluezTestDaemon::Options options) : options(std::move(options)), powered(this->options.powered) {}

  // --- Set-up ----------------------------------------------------------------------------------

  void exportRoot() {
    // Has to run before exportAdapter and host, which build their paths from adapterPath.
    adapterPath = "/org/bluez/" + options.adapter;
    root = sdbus::createObject(*connection, "/");
    // The object manager at the root answers GetManagedObjects for the whole tree; rejoinBus takes
    // it away to make those calls fail.
    root->addObjectManager();
  }

  void exportAdapter() {
    adapter = sdbus::createObject(*connection, adapterPath);
    // The getters are stored in an object that this Impl owns, so a strong reference in them would
    // form a cycle.
    std::weak_ptr<Impl> weak = weak_from_this();
    adapter->registerProperty("Address").onInterface(adapterInterface).withGetter([] {
      return std::string("00:1A:7D:DA:71:13");
    });
    adapter->registerProperty("Powered").onInterface(adapterInterface).withGetter([weak] {
      auto impl = weak.lock();
      // The mutex is not recursive. Emitting PropertiesChanged calls this getter on the emitting
      // thread, so emitting with the mutex held would deadlock.
      std::lock_guard lock(impl->mutex);
      return impl->powered;
    });
    if (options.powerStateProperty) {
      adapter->registerProperty("PowerState").onInterface(adapterInterface).withGetter([weak] {
        auto impl = weak.lock();
        std::lock_guard lock(impl->mutex);
        // `disabling` is tested first because `powered` is still true while the links are being
        // ended.
        return std::string(impl->disabling ? "on-disabling" : impl->powered ? "on" : "off");
      });
    }
    adapter->registerProperty("Discovering").onInterface(adapterInterface).withGetter([weak] {
      auto impl = weak.lock();
      std::lock_guard lock(impl->mutex);
      return impl->discovering;
    });
    adapter->registerMethod("SetDiscoveryFilter")
        .onInterface(adapterInterface)
        .implementedAs([weak](sdbus::Result<>&& result, VariantMap filter) {
          queue(weak, "SetDiscoveryFilter", "", std::move(result),
                [filter = std::move(filter)](Impl& impl, sdbus::Result<>& result) {
                  // Each entry is kept as "key=value" text: a string "le" under "Transport"
                  // becomes "Transport=le" and a boolean becomes "true" or "false". A value of
                  // another type, such as a list or a number, leaves just "key=".
                  std::vector<std::string> texts;
                  for (const auto& [key, value] : filter) {
                    std::string text = key + "=";
                    if (value.containsValueOfType<std::string>()) text += value.get<std::string>();
                    if (value.containsValueOfType<bool>()) text += value.get<bool>() ? "true" : "false";
                    texts.push_back(text);
                  }
                  {
                    std::lock_guard lock(impl.mutex);
                    // Replaces the filter set before, whichever client set it.
                    impl.filter = texts;
                  }
                  result.returnResults();
                });
        });
    // As bluetoothd: discovery per client (bus name); a start or stop is answered once the
    // controller has done it (Options::discoveryDelayMs), and meanwhile another start or stop of
    // that client is refused with InProgress.
    adapter->registerMethod("StartDiscovery")
        .onInterface(adapterInterface)
        .implementedAs([weak](sdbus::Result<>&& result) {
          auto impl = weak.lock();
          if (!impl) return;
          // Read now, because the sender is known only while the message is being dispatched. By
          // the time the worker runs the call, that moment has passed.
          const std::string sender = impl->senderOfCall();
          queue(weak, "StartDiscovery", "", std::move(result), [sender](Impl& impl, sdbus::Result<>& result) {
            impl.startDiscovery(sender, result);
          });
        });
    adapter->registerMethod("StopDiscovery")
        .onInterface(adapterInterface)
        .implementedAs([weak](sdbus::Result<>&& result) {
          auto impl = weak.lock();
          if (!impl) return;
          const std::string sender = impl->senderOfCall();
          queue(weak, "StopDiscovery", "", std::move(result), [sender](Impl& impl, sdbus::Result<>& result) {
            impl.stopDiscovery(sender, result);
          });
        });
    adapter->finishRegistration();
  }

  // The bus name of the call being dispatched (loop thread, inside a method handler).
  std::string senderOfCall() {
    // Without a message in dispatch the sender is the empty string.
    const sdbus::Message* message = adapter->getCurrentlyProcessedMessage();
    return message == nullptr ? std::string() : message->getSender();
  }

  // Replies are sent unlocked: sending takes sdbus-c++'s lock, which the getters hold while they
  // take ours.
  void startDiscovery(const std::string& sender, sdbus::Result<>& result) {
    {
      std::lock_guard lock(mutex);
      if (!powered) return result.returnError(sdbus::Error("org.bluez.Error.NotReady", "Resource Not Ready"));
      // Refuses the client in any state: starting, stopping, or already discovering.
      if (discoveryClients.contains(sender)) {
        return result.returnError(sdbus::Error("org.bluez.Error.InProgress", "Operation already in progress"));
      }
      // Recorded before the delay, so that a second start or a stop arriving meanwhile sees the
      // operation in progress.
      discoveryClients[sender] = DiscoveryState::starting;
    }
    // The reply can only be moved, while std::function needs a callable it can copy; the
    // shared_ptr bridges the two.
    auto reply = std::make_shared<sdbus::Result<>>(std::move(result));
    worker.post(options.discoveryDelayMs, [weak = weak_from_this(), sender, reply] {
      auto impl = weak.lock();
      if (!impl) return;
      bool started = false;
      bool first = false;
      {
        std::lock_guard lock(impl->mutex);
        auto client = impl->discoveryClients.find(sender);
        // Checked again after the delay: a power-off meanwhile clears discoveryClients, and the
        // start must then fail instead of turning discovery back on.
        if (client != impl->discoveryClients.end() && client->second == DiscoveryState::starting) {
          started = impl->powered;
          if (started) {
            client->second = DiscoveryState::active;
            // std::exchange returns the old value. The first client turns false into true and gets
            // `first`; a second one finds true already, so there is no second Discovering signal
            // and no second chain of advertisements.
            first = !std::exchange(impl->discovering, true);
          } else {
            impl->discoveryClients.erase(client);
          }
        }
      }
      if (!started) return reply->returnError(sdbus::Error("org.bluez.Error.Failed", "Not powered"));
      reply->returnResults();
      if (first) {
        impl->adapter->emitPropertiesChangedSignal(adapterInterface, {"Discovering"});
        // Starts the repeating advertisements; advertise() posts its own next round while
        // discovery lasts.
        impl->advertise();
      }
    });
  }

  void stopDiscovery(const std::string& sender, sdbus::Result<>& result) {
    {
      std::lock_guard lock(mutex);
      if (!powered) return result.returnError(sdbus::Error("org.bluez.Error.NotReady", "Resource Not Ready"));
      auto client = discoveryClients.find(sender);
      if (client == discoveryClients.end()) {
        return result.returnError(sdbus::Error("org.bluez.Error.Failed", "No discovery started"));
      }
      // A client whose own start or stop is still in its delay has to wait for that to finish.
      if (client->second != DiscoveryState::active) {
        return result.returnError(sdbus::Error("org.bluez.Error.InProgress", "Operation already in progress"));
      }
      client->second = DiscoveryState::stopping;
    }
    auto reply = std::make_shared<sdbus::Result<>>(std::move(result));
    worker.post(options.discoveryDelayMs, [weak = weak_from_this(), sender, reply] {
      auto impl = weak.lock();
      if (!impl) return;
      bool last = false;
      {
        std::lock_guard lock(impl->mutex);
        auto client = impl->discoveryClients.find(sender);
        // A power-off or an entry changed in the meantime leaves nothing to stop, but the call is
        // still answered with success below.
        if (client != impl->discoveryClients.end() && client->second == DiscoveryState::stopping) {
          impl->discoveryClients.erase(client);
          // Discovery goes on while another client is active. With A and B active, A's stop leaves
          // `discovering` true because the && skips the exchange; B's stop then clears it and
          // sends the signal.
          const bool others = std::ranges::any_of(impl->discoveryClients,
                                                  [](const auto& c) { return c.second == DiscoveryState::active; });
          last = !others && std::exchange(impl->discovering, false);
        }
      }
      reply->returnResults();
      if (last) impl->adapter->emitPropertiesChangedSignal(adapterInterface, {"Discovering"});
    });
  }

  // Queues a method's work on the worker, applying the first matching fault.
  template <class... Results, class Work>
  static void queue(std::weak_ptr<Impl> weak, const std::string& method, const std::string& path,
                    sdbus::Result<Results...>&& result, Work work) {
    // Runs on the loop thread and just hands the call over, so the loop is free for property reads
    // while the worker is busy.
    auto impl = weak.lock();
    if (!impl) return;
    // Shared because a fault may have to keep the reply beyond this piece of work, and because the
    // queued callable must be copyable.
    auto shared = std::make_shared<sdbus::Result<Results...>>(std::move(result));
    impl->worker.post(0, [weak, method, path, shared, work = std::move(work)]() mutable {
      auto impl = weak.lock();
      if (!impl) return;
      // Faults are matched when the worker reaches the call, not when it arrives, so one added in
      // between still applies.
      std::optional<Fault> fault = impl->takeFault(method, path);
      if (fault && fault->kind == Fault::Kind::error) {
        impl->count(method);
        return shared->returnError(sdbus::Error(fault->errorName, fault->errorMessage));
      }
      if (fault && fault->kind == Fault::Kind::noReply) {
        impl->count(method);
        std::lock_guard lock(impl->mutex);
        // Holding the reply object leaves the caller without an answer, until its own timeout.
        impl->unanswered.push_back(shared);
        return;
      }
      if (fault && fault->kind == Fault::Kind::linkLost) {
        impl->count(method);
        // Picked up by connect() at the end of setting up the link, within this same piece of
        // work.
        impl->linkLostNext = true;
        return work(*impl, *shared);
      }
      if (fault && fault->kind == Fault::Kind::held) {
        // Waits for release(), whatever happens to the link meanwhile.
        std::lock_guard lock(impl->mutex);
        // `work` is copied into the entry, which owns everything needed to carry out the call
        // later, from release().
        impl->held[method].push_back([weak, method, shared, work]() mutable {
          if (auto impl = weak.lock()) {
            impl->count(method);
            work(*impl, *shared);
          }
        });
        return;
      }
      if (fault && fault->kind == Fault::Kind::late) {
        // The call waits; a link drop meanwhile fails it.
        const std::string address = impl->addressOfPath(path);
        std::uint64_t ticket = 0;
        {
          std::lock_guard lock(impl->mutex);
          // The ticket names this call among those waiting on the device; numbers are not reused.
          ticket = ++impl->tickets;
          auto device = impl->devices.find(address);
          if (device != impl->devices.end()) {
            // Lets endLink fail the call without knowing the type of its reply.
            device->second.waiting.emplace(ticket, [shared](const sdbus::Error& e) { shared->returnError(e); });
          }
        }
        impl->worker.post(fault->delayMs, [weak, method, address, ticket, shared, work = std::move(work)]() mutable {
          auto impl = weak.lock();
          if (!impl) return;
          {
            std::lock_guard lock(impl->mutex);
            auto device = impl->devices.find(address);
            // If the ticket is gone, endLink has already answered with an error, and going on
            // would answer the call twice. Such a call is not counted. For a path outside any
            // device there is no ticket to check, and the work runs.
            if (device != impl->devices.end() && device->second.waiting.erase(ticket) == 0) return;  // failed
          }
          impl->count(method);
          work(*impl, *shared);
        });
        return;
      }
      // Counted before the work, so a test that sees the new count cannot yet rely on the call's
      // effects or reply.
      impl->count(method);
      work(*impl, *shared);
    });
  }

  // Takes the mutex itself, so callers must not hold it.
  void count(const std::string& method) {
    std::lock_guard lock(mutex);
    ++calls[method];
  }

  // Removes and returns the oldest fault that matches. Each fault works once; to fail two calls,
  // add it twice.
  std::optional<Fault> takeFault(const std::string& method, const std::string& path) {
    std::lock_guard lock(mutex);
    // Stays empty for the adapter and device paths, so a fault that names a characteristic does
    // not match calls on those.
    std::string uuid;
    for (const auto& [address, device] : devices) {
      for (const Characteristic& c : device.characteristics) {
        if (c.path == path) uuid = bluezUuid(c.uuid);
      }
    }
    for (auto it = faults.begin(); it != faults.end(); ++it) {
      // Both uuids are normalised first, so the fault may name the characteristic in another
      // accepted form than the model does.
      if (it->method == method && (it->characteristic.empty() || bluezUuid(it->characteristic) == uuid)) {
        Fault fault = *it;
        faults.erase(it);
        return fault;
      }
    }
    return std::nullopt;
  }

  std::string addressOfPath(const std::string& path) {
    std::lock_guard lock(mutex);
    for (const auto& [address, device] : devices) {
      // The added slash keeps one path from matching another that merely begins with the same
      // text: "dev_A" owns "dev_A/service0001" but not "dev_AB". Paths outside all devices give an
      // empty address.
      if (path == device.path || path.starts_with(device.path + "/")) return address;
    }
    return {};
  }

  // --- Devices ---------------------------------------------------------------------------------

  std::string host(std::shared_ptr<sim::HeadsetModel> headset, const std::string& address, bool random,
                   bool malformed) {
    // Colons are not allowed in a D-Bus object path, so with adapter hci1 an address beginning
    // "C0:01" gives a path beginning "/org/bluez/hci1/dev_C0_01".
    std::string path = adapterPath + "/dev_" + address;
    std::ranges::replace(path, ':', '_');
    {
      std::lock_guard lock(mutex);
      Device& device = devices[address];
      device.address = address;
      device.path = path;
      device.random = random;
      device.malformed = malformed;
      device.headset = std::move(headset);
      device.link = std::make_shared<Link>(weak_from_this(), address);
    }
    // Called after the block above has released the mutex, which exportDevice takes itself.
    exportDevice(address);
    return path;
  }

  // The device's object, as bluetoothd creates it when it sees the device advertise; a temporary
  // device's is removed again temporaryTimeoutMs after its last advertisement.
  void exportDevice(const std::string& address) {
    std::string path;
    bool random = false;
    bool malformed = false;
    std::shared_ptr<sim::HeadsetModel> headset;
    std::uint64_t seen = 0;
    {
      std::lock_guard lock(mutex);
      const Device& device = devices.at(address);
      path = device.path;
      random = device.random;
      malformed = device.malformed;
      headset = device.headset;
      // Appearing counts as an advertisement. The number is handed to forgetUnlessSeen below, so a
      // later advertisement makes that timer void.
      seen = ++devices.at(address).advertisements;
    }
    // Services, name and address type are captured as they are at export and stay so for this
    // object's lifetime. RSSI and the link state are looked up at each read.
    std::vector<std::string> uuids;
    for (const sim::GattService& service : headset->services()) uuids.push_back(bluezUuid(service.uuid));
    const std::string name = headset->advertisedName();
    auto object = sdbus::createObject(*connection, path);
    std::weak_ptr<Impl> weak = weak_from_this();
    // Turns a function of a Device into a getter that locks the mutex and looks the device up by
    // address at each read. A device that has been erased reads as a default one: not connected,
    // not resolved, RSSI -60.
    auto field = [weak, address](auto read) {
      return [weak, address, read] {
        auto impl = weak.lock();
        std::lock_guard lock(impl->mutex);
        auto it = impl->devices.find(address);
        Device none;
        return read(it == impl->devices.end() ? none : it->second);
      };
    };
    object->registerProperty("Address").onInterface(deviceInterface).withGetter([address] { return address; });
    object->registerProperty("AddressType").onInterface(deviceInterface).withGetter([random] {
      return std::string(random ? "random" : "public");
    });
    object->registerProperty("Alias").onInterface(deviceInterface).withGetter([address] { return address; });
    object->registerProperty("Adapter").onInterface(deviceInterface).withGetter([p = adapterPath] {
      return sdbus::ObjectPath(p);
    });
    // The same property names with types a client does not expect: a number for the name, text for
    // the RSSI and the uuids, and manufacturer data keyed by text instead of a number.
    if (malformed) {
      object->registerProperty("Name").onInterface(deviceInterface).withGetter([] { return std::int32_t{7}; });
      object->registerProperty("RSSI").onInterface(deviceInterface).withGetter([] { return std::string("strong"); });
      object->registerProperty("UUIDs").onInterface(deviceInterface).withGetter([] { return std::string("none"); });
      object->registerProperty("ManufacturerData").onInterface(deviceInterface).withGetter([] {
        return std::map<std::string, sdbus::Variant>{{"x", sdbus::Variant(std::string("y"))}};
      });
    } else {
      object->registerProperty("Name").onInterface(deviceInterface).withGetter([name] { return name; });
      object->registerProperty("RSSI").onInterface(deviceInterface).withGetter(field([](Device& d) { return d.rssi; }));
      object->registerProperty("UUIDs").onInterface(deviceInterface).withGetter([uuids] { return uuids; });
      object->registerProperty("ManufacturerData").onInterface(deviceInterface).withGetter([] {
        return std::map<std::uint16_t, sdbus::Variant>{
            {0xFFFF, sdbus::Variant(std::vector<std::uint8_t>{0x4D, 0x58})}};
      });
    }
    object->registerProperty("Connected").onInterface(deviceInterface).withGetter(field([](Device& d) {
      return d.connected;
    }));
    object->registerProperty("ServicesResolved").onInterface(deviceInterface).withGetter(field([](Device& d) {
      return d.resolved;
    }));
    object->registerMethod("Connect").onInterface(deviceInterface).implementedAs([weak, address,
                                                                                 path](sdbus::Result<>&& result) {
      queue(weak, "Connect", path, std::move(result),
            [address](Impl& impl, sdbus::Result<>& result) { impl.connect(address, result); });
    });
    object->registerMethod("Disconnect").onInterface(deviceInterface).implementedAs([weak, address,
                                                                                    path](sdbus::Result<>&& result) {
      queue(weak, "Disconnect", path, std::move(result), [address](Impl& impl, sdbus::Result<>& result) {
        impl.disconnect(address, result);
      });
    });
    object->finishRegistration();
    // The pointer survives the move below, since moving a unique_ptr does not move the object it
    // owns.
    sdbus::IObject* raw = object.get();
    {
      std::lock_guard lock(mutex);
      devices.at(address).object = std::move(object);
    }
    // Announced after the object has been stored and the mutex released: a client may call Connect
    // as soon as it sees this signal, and connect() uses the stored object.
    raw->emitInterfacesAddedSignal();
    forgetUnlessSeen(address, seen);
  }

  // Removes the device's object temporaryTimeoutMs after advertisement `seen`, unless it has
  // advertised since or has a link.
  void forgetUnlessSeen(const std::string& address, std::uint64_t seen) {
    worker.post(options.temporaryTimeoutMs, [weak = weak_from_this(), address, seen] {
      auto impl = weak.lock();
      if (!impl) return;
      // Declared outside the locked block, so the bus objects are destroyed after the mutex is
      // released.
      std::unique_ptr<sdbus::IObject> object;
      std::vector<std::unique_ptr<sdbus::IObject>> gatt;
      {
        std::lock_guard lock(impl->mutex);
        auto it = impl->devices.find(address);
        // With `seen` 3, an advertisement number 4 makes this timer do nothing, and the timer of
        // number 4 takes over. A connected device is kept as well; its timeout starts again with
        // its first advertisement after the link.
        if (it == impl->devices.end() || it->second.advertisements != seen || it->second.connected) return;
        object = std::move(it->second.object);
        gatt = std::move(it->second.gattObjects);
        // The cached attribute table goes with the objects, so the next connect builds it anew.
        // The entry in `devices` remains, which lets advertise() export the device again.
        it->second.characteristics.clear();
        it->second.servicePaths.clear();
      }
      // Children leave before their parent, so a client does not see GATT objects without a
      // device.
      for (auto& o : gatt) o->emitInterfacesRemovedSignal();
      if (object) object->emitInterfacesRemovedSignal();
    });
  }

  void connect(const std::string& address, sdbus::Result<>& result) {
    std::shared_ptr<sim::HeadsetModel> headset;
    std::string path;
    bool connected = false;
    {
      std::lock_guard lock(mutex);
      auto it = devices.find(address);
      // An unknown address and a powered-off adapter both leave `headset` null, which ends in the
      // error below.
      if (it != devices.end() && powered) {
        headset = it->second.headset;
        path = it->second.path;
        connected = it->second.connected;
      }
    }
    if (!headset) return result.returnError(sdbus::Error("org.bluez.Error.Failed", "le-connection-abort-by-local"));
    // As bluetoothd: answered at once while the LE link is up, also on a link its disconnect
    // timer is about to end.
    if (connected) return result.returnResults();
    bool cached = false;
    {
      std::lock_guard lock(mutex);
      // Objects left from an earlier link mean the table is already exported and known to clients.
      cached = !devices.at(address).gattObjects.empty();
    }
    // The attribute table as objects, numbered as a GATT server numbers its handles; from the
    // GATT cache after the first link.
    std::vector<std::unique_ptr<sdbus::IObject>> objects;
    std::vector<Characteristic> characteristics;
    std::map<std::string, std::string> servicePaths;
    std::weak_ptr<Impl> weak = weak_from_this();
    std::uint16_t handle = 1;
    // With a cached table the loop runs over an empty list, so nothing is created and no
    // InterfacesAdded signal is sent.
    for (const sim::GattService& service : cached ? std::vector<sim::GattService>{} : headset->services()) {
      char name[16];
      // The service takes one handle, for its declaration. The buffer is reused for the names of
      // its characteristics.
      std::snprintf(name, sizeof name, "/service%04x", handle++);
      const std::string servicePath = path + name;
      servicePaths.emplace(servicePath, service.uuid);
      auto object = sdbus::createObject(*connection, servicePath);
      object->registerProperty("UUID").onInterface(serviceInterface).withGetter([u = bluezUuid(service.uuid)] {
        return u;
      });
      object->registerProperty("Primary").onInterface(serviceInterface).withGetter([] { return true; });
      object->registerProperty("Device").onInterface(serviceInterface).withGetter([path] {
        return sdbus::ObjectPath(path);
      });
      object->finishRegistration();
      objects.push_back(std::move(object));
      for (const sim::GattCharacteristic& c : service.characteristics) {
        std::snprintf(name, sizeof name, "/char%04x", handle);
        // Declaration and value take two handles, and a characteristic that notifies or indicates
        // a third for its configuration descriptor. A first service is service0001; its notifying
        // characteristic is char0002 and moves `handle` to 5, so a read-only one after it is
        // char0005 and the next service is service0007.
        handle += (c.properties & (sim::CharacteristicProperty::notify | sim::CharacteristicProperty::indicate)) ? 3 : 2;
        const std::string charPath = servicePath + name;
        characteristics.push_back(Characteristic{charPath, c.uuid, c.properties, {}, false, -1});
        objects.push_back(exportCharacteristic(address, charPath, servicePath, c));
      }
    }
    // Exchanged on each link, also with a cached table, so a setMtu() between two links shows up
    // on the second.
    const std::int64_t mtu = headset->exchangeMtu(options.mtu);
    // Taken before `objects` is moved into the device, because the signals are emitted after that,
    // without the mutex.
    std::vector<sdbus::IObject*> added;
    for (auto& object : objects) added.push_back(object.get());
    sdbus::IObject* device = nullptr;
    std::shared_ptr<Link> link;
    {
      std::lock_guard lock(mutex);
      Device& d = devices.at(address);
      link = d.link;
      // The state changes before any signal, since the getters that fill the signals read it.
      d.connected = true;
      ++d.links;
      if (!cached) {
        d.gattObjects = std::move(objects);
        d.characteristics = std::move(characteristics);
        d.servicePaths = std::move(servicePaths);
      }
      device = d.object.get();
      d.mtu = static_cast<std::uint16_t>(mtu);
    }
    // From here the headset may notify. Notifications are posted to the worker and so are handled
    // after this connect has finished.
    headset->attach(link);
    // The GATT objects appear before Connected turns true, and ServicesResolved follows last,
    // after the reply.
    for (sdbus::IObject* object : added) object->emitInterfacesAddedSignal();
    device->emitPropertiesChangedSignal(deviceInterface, {"Connected"});
    // The flag is cleared as it is read, so it affects this link alone. Connect still reports
    // success, although the link is gone by then.
    if (std::exchange(linkLostNext, false)) {
      endLink(address, false);
      return result.returnResults();
    }
    // Answered before the services are resolved, so a client has to wait for ServicesResolved and
    // cannot take the reply as the sign.
    result.returnResults();
    {
      std::lock_guard lock(mutex);
      devices.at(address).resolved = true;
    }
    device->emitPropertiesChangedSignal(deviceInterface, {"ServicesResolved"});
  }

  // As bluetoothd: the LE link is kept for its disconnect timer (Options::disconnectTimerMs),
  // Connected true meanwhile; Disconnect is answered once the link is down, at once when there is
  // none.
  void disconnect(const std::string& address, sdbus::Result<>& result) {
    // Shared, because the reply is stored with the device until endLink answers it.
    auto reply = std::make_shared<sdbus::Result<>>(std::move(result));
    bool connected = false;
    bool armTimer = false;
    int link = 0;
    {
      std::lock_guard lock(mutex);
      auto it = devices.find(address);
      if (it != devices.end() && it->second.connected) {
        connected = true;
        // The first Disconnect on a link arms the timer; later ones join the list and are answered
        // together with it.
        armTimer = it->second.disconnects.empty();
        it->second.disconnects.push_back(reply);
        link = it->second.links;
      }
    }
    if (!connected) {
      endLink(address, false);  // a connect in progress is aborted
      return reply->returnResults();
    }
    // The timer armed by an earlier Disconnect will answer this one too.
    if (!armTimer) return;
    worker.post(options.disconnectTimerMs, [weak = weak_from_this(), address, link] {
      auto impl = weak.lock();
      if (!impl) return;
      {
        std::lock_guard lock(impl->mutex);
        auto it = impl->devices.find(address);
        // If the link ended by itself and the client connected again, `links` has grown, for
        // example from 1 to 2, and this old timer must not end the new link.
        if (it == impl->devices.end() || it->second.links != link) return;  // that link ended otherwise
      }
      impl->endLink(address, false);
    });
  }

  std::unique_ptr<sdbus::IObject> exportCharacteristic(const std::string& address, const std::string& path,
                                                       const std::string& servicePath,
                                                       const sim::GattCharacteristic& c) {
    auto object = sdbus::createObject(*connection, path);
    std::weak_ptr<Impl> weak = weak_from_this();
    std::vector<std::string> flags;
    if (c.properties & sim::CharacteristicProperty::read) flags.push_back("read");
    if (c.properties & sim::CharacteristicProperty::write) flags.push_back("write");
    if (c.properties & sim::CharacteristicProperty::writeWithoutResponse) flags.push_back("write-without-response");
    if (c.properties & sim::CharacteristicProperty::notify) flags.push_back("notify");
    if (c.properties & sim::CharacteristicProperty::indicate) flags.push_back("indicate");
    // Notify alone decides whether NotifyAcquired exists below; a characteristic that only
    // indicates does not get it.
    const bool notifies = (c.properties & sim::CharacteristicProperty::notify) != 0;
    // Like `field` for a device: finds the characteristic by path at each read, and reads a
    // default one, with an empty value and no notifying, once it is gone.
    auto state = [weak, address, path](auto read) {
      return [weak, address, path, read] {
        auto impl = weak.lock();
        std::lock_guard lock(impl->mutex);
        auto it = impl->devices.find(address);
        if (it != impl->devices.end()) {
          for (Characteristic& ch : it->second.characteristics) {
            if (ch.path == path) return read(ch);
          }
        }
        Characteristic none;
        return read(none);
      };
    };
    object->registerProperty("UUID").onInterface(characteristicInterface).withGetter([u = bluezUuid(c.uuid)] {
      return u;
    });
    object->registerProperty("Service").onInterface(characteristicInterface).withGetter([servicePath] {
      return sdbus::ObjectPath(servicePath);
    });
    object->registerProperty("Flags").onInterface(characteristicInterface).withGetter([flags] { return flags; });
    object->registerProperty("Value").onInterface(characteristicInterface).withGetter(state([](Characteristic& ch) {
      return ch.value;
    }));
    object->registerProperty("Notifying").onInterface(characteristicInterface).withGetter(state([](Characteristic& ch) {
      // Notifying describes delivery by signal, so it stays false while a socket carries the
      // notifications.
      return ch.notifying && ch.acquiredFd < 0;
    }));
    // bluetoothd announces MTU once, in the objects' first appearance; a later link's exchange
    // changes the value without a PropertiesChanged.
    object->registerProperty("MTU").onInterface(characteristicInterface).withGetter([weak, address] {
      auto impl = weak.lock();
      std::lock_guard lock(impl->mutex);
      auto it = impl->devices.find(address);
      // Without a device the getter falls back to 23, the value a Device starts with.
      return it == impl->devices.end() ? std::uint16_t{23} : it->second.mtu;
    });
    if (notifies && options.offerAcquireNotify) {
      object->registerProperty("NotifyAcquired").onInterface(characteristicInterface).withGetter(
          state([](Characteristic& ch) { return ch.acquiredFd >= 0; }));
    }
    const std::string uuid = c.uuid;
    object->registerMethod("ReadValue").onInterface(characteristicInterface).implementedAs(
        [weak, address, path, uuid](sdbus::Result<std::vector<std::uint8_t>>&& result, VariantMap) {
          queue(weak, "ReadValue", path, std::move(result),
                [address, path, uuid](Impl& impl, sdbus::Result<std::vector<std::uint8_t>>& result) {
                  impl.read(address, path, uuid, result);
                });
        });
    object->registerMethod("WriteValue").onInterface(characteristicInterface).implementedAs(
        [weak, address, path, uuid](sdbus::Result<>&& result, std::vector<std::uint8_t> value, VariantMap options) {
          // Only the type "command" makes a write without response. A missing option, another text
          // or a value that is not a string is treated as a request.
          bool command = false;
          auto type = options.find("type");
          if (type != options.end() && type->second.containsValueOfType<std::string>()) {
            command = type->second.get<std::string>() == "command";
          }
          queue(weak, "WriteValue", path, std::move(result),
                [address, uuid, value = std::move(value), command](Impl& impl, sdbus::Result<>& result) {
                  // Checked when the worker runs the write: the link may have ended after the call
                  // arrived, and a held or late call comes here much later.
                  if (!impl.isConnected(address)) return result.returnError(notConnected());
                  auto headset = impl.headsetOf(address);
                  sim::AttResult<void> written = headset->write(uuid, value, !command);
                  if (!written) return result.returnError(attError(written.error().code()));
                  result.returnResults();
                });
        });
    object->registerMethod("StartNotify").onInterface(characteristicInterface).implementedAs(
        [weak, address, path, uuid](sdbus::Result<>&& result) {
          queue(weak, "StartNotify", path, std::move(result), [address, path, uuid](Impl& impl, sdbus::Result<>& result) {
            impl.switchNotify(address, path, uuid, true, result);
          });
        });
    object->registerMethod("StopNotify").onInterface(characteristicInterface).implementedAs(
        [weak, address, path, uuid](sdbus::Result<>&& result) {
          queue(weak, "StopNotify", path, std::move(result), [address, path, uuid](Impl& impl, sdbus::Result<>& result) {
            impl.switchNotify(address, path, uuid, false, result);
          });
        });
    object->registerMethod("AcquireNotify").onInterface(characteristicInterface).implementedAs(
        [weak, address, path, uuid](sdbus::Result<sdbus::UnixFd, std::uint16_t>&& result, VariantMap) {
          queue(weak, "AcquireNotify", path, std::move(result),
                [address, path, uuid](Impl& impl, sdbus::Result<sdbus::UnixFd, std::uint16_t>& result) {
                  impl.acquire(address, path, uuid, result);
                });
        });
    object->finishRegistration();
    return object;
  }

  static sdbus::Error notConnected() { return sdbus::Error("org.bluez.Error.NotConnected", "Not Connected"); }

  // An ATT error response as bluetoothd reports it (src/gatt-client.c).
  static sdbus::Error attError(std::uint8_t code) {
    // Several codes share one text: 0x05, 0x0C and 0x0F all become "Not paired", so a client
    // cannot tell them apart. A code without a text of its own goes out as two lower-case digits,
    // for example 0x80 as "Operation failed with ATT error: 0x80".
    switch (code) {
      case 0x02:
        return sdbus::Error("org.bluez.Error.NotPermitted", "Read not permitted");
      case 0x03:
        return sdbus::Error("org.bluez.Error.NotPermitted", "Write not permitted");
      case 0x05:
      case 0x0C:
      case 0x0F:
        return sdbus::Error("org.bluez.Error.NotPermitted", "Not paired");
      case 0x06:
        return sdbus::Error("org.bluez.Error.NotSupported", "Operation is not supported");
      case 0x07:
        return sdbus::Error("org.bluez.Error.InvalidArguments", "Invalid offset");
      case 0x08:
        return sdbus::Error("org.bluez.Error.NotAuthorized", "Operation Not Authorized");
      case 0x0D:
        return sdbus::Error("org.bluez.Error.InvalidArguments", "Invalid Length");
      // Code 0 has no number to report, so the message ends without the ATT part.
      case 0x00:
        return sdbus::Error("org.bluez.Error.Failed", "Operation failed");
      default: {
        char text[64];
        std::snprintf(text, sizeof text, "Operation failed with ATT error: 0x%02x", code);
        return sdbus::Error("org.bluez.Error.Failed", text);
      }
    }
  }

  // False for an unknown address too. Called by the worker and, through the public method, by the
  // test thread.
  bool isConnected(const std::string& address) {
    std::lock_guard lock(mutex);
    auto it = devices.find(address);
    return it != devices.end() && it->second.connected;
  }

  std::shared_ptr<sim::HeadsetModel> headsetOf(const std::string& address) {
    std::lock_guard lock(mutex);
    // Throws for an unknown address, so callers check isConnected first. The entry cannot vanish
    // between the two calls, because both run on the worker.
    return devices.at(address).headset;
  }

  // The pointer is used without the mutex. That holds because the callers run on the worker, and
  // the objects are removed by work on the same thread.
  sdbus::IObject* characteristicObject(const std::string& address, const std::string& path) {
    std::lock_guard lock(mutex);
    for (auto& object : devices.at(address).gattObjects) {
      if (object->getObjectPath() == path) return object.get();
    }
    return nullptr;
  }

  void read(const std::string& address, const std::string& path, const std::string& uuid,
            sdbus::Result<std::vector<std::uint8_t>>& result) {
    if (!isConnected(address)) return result.returnError(notConnected());
    sim::AttResult<Bytes> value = headsetOf(address)->read(uuid);
    if (!value) return result.returnError(attError(value.error().code()));
    {
      std::lock_guard lock(mutex);
      for (Characteristic& c : devices.at(address).characteristics) {
        // Stored before the signal below, whose content comes from the Value getter.
        if (c.path == path) c.value = *value;
      }
    }
    sdbus::IObject* object = characteristicObject(address, path);
    // A successful read can also show up as a Value change, just like a notification.
    // `options.echo` decides whether that signal goes before or after the reply.
    if (options.echo == EchoOrder::beforeReply && object) object->emitPropertiesChangedSignal(characteristicInterface, {"Value"});
    result.returnResults(*value);
    if (options.echo == EchoOrder::afterReply && object) object->emitPropertiesChangedSignal(characteristicInterface, {"Value"});
  }

  void switchNotify(const std::string& address, const std::string& path, const std::string& uuid, bool enable,
                    sdbus::Result<>& result) {
    if (!isConnected(address)) return result.returnError(notConnected());
    {
      std::lock_guard lock(mutex);
      for (const Characteristic& c : devices.at(address).characteristics) {
        // While a socket is acquired, both StartNotify and StopNotify are refused.
        if (c.path == path && c.acquiredFd >= 0) {
          return result.returnError(sdbus::Error("org.bluez.Error.NotPermitted", "Notify acquired"));
        }
      }
    }
    // The headset decides first; if it refuses, `notifying` keeps its old state and no signal is
    // sent.
    sim::AttResult<void> switched = headsetOf(address)->setNotify(uuid, enable);
    if (!switched) return result.returnError(attError(switched.error().code()));
    {
      std::lock_guard lock(mutex);
      for (Characteristic& c : devices.at(address).characteristics) {
        if (c.path == path) c.notifying = enable;
      }
    }
    result.returnResults();
    if (sdbus::IObject* object = characteristicObject(address, path)) {
      object->emitPropertiesChangedSignal(characteristicInterface, {"Notifying"});
    }
  }

  void acquire(const std::string& address, const std::string& path, const std::string& uuid,
               sdbus::Result<sdbus::UnixFd, std::uint16_t>& result) {
    if (!options.offerAcquireNotify) {
      return result.returnError(sdbus::Error("org.bluez.Error.NotSupported", "Operation is not supported"));
    }
    // The same answer as for a characteristic whose socket is taken, given before the link is
    // looked at.
    if (options.refuseAcquireNotify) return result.returnError(sdbus::Error("org.bluez.Error.NotPermitted", "Notify acquired"));
    if (!isConnected(address)) return result.returnError(notConnected());
    {
      std::lock_guard lock(mutex);
      for (const Characteristic& c : devices.at(address).characteristics) {
        if (c.path == path && c.acquiredFd >= 0) {
          return result.returnError(sdbus::Error("org.bluez.Error.NotPermitted", "Notify acquired"));
        }
      }
    }
    // Switched on before the socket exists. Nothing is lost by this: a notification arriving now
    // waits on the worker until this call has stored acquiredFd.
    sim::AttResult<void> switched = headsetOf(address)->setNotify(uuid, true);
    if (!switched) return result.returnError(attError(switched.error().code()));
    // Non-blocking, as bluetoothd's: a full socket drops the notification.
    int fds[2];
    // SOCK_SEQPACKET keeps message boundaries, so each notification is received as one datagram.
    // fds[0] stays with the daemon and fds[1] goes to the client.
    if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, fds) != 0) {
      return result.returnError(sdbus::Error("org.bluez.Error.Failed", "socketpair"));
    }
    // Watches a duplicate. The original stays with the characteristic, to be closed by hangUp,
    // closeNotifySocket, endLink or the destructor.
    const std::uint64_t token = hangUps->watch(fds[0]);
    std::uint16_t mtu = 0;
    {
      std::lock_guard lock(mutex);
      mtu = devices.at(address).mtu;
      for (Characteristic& c : devices.at(address).characteristics) {
        if (c.path == path) {
          c.acquiredFd = fds[0];
          c.acquiredToken = token;
          c.notifying = true;
        }
      }
    }
    // adopt_fd passes ownership of the client's end to the reply, which closes the daemon's copy
    // after sending. Were that copy left open, the client closing its own end would cause no
    // hang-up.
    result.returnResults(sdbus::UnixFd(fds[1], sdbus::adopt_fd), mtu);
  }

  // The client closed its end of an AcquireNotify socket: the notifications stop, as bluetoothd
  // stops them when its last client goes.
  void hangUp(std::uint64_t token) {
    std::shared_ptr<sim::HeadsetModel> headset;
    std::string uuid;
    {
      std::lock_guard lock(mutex);
      for (auto& [address, device] : devices) {
        for (Characteristic& c : device.characteristics) {
          // A token whose socket the daemon has closed itself matches nothing, because acquiredFd
          // is -1 by then. Comparing tokens, not descriptors, keeps a late report from closing a
          // newer socket.
          if (c.acquiredFd < 0 || c.acquiredToken != token) continue;
          closeDaemonEnd(c.acquiredFd);
          c.acquiredFd = -1;
          c.notifying = false;
          // The headset is told only while the link is up; otherwise endLink has already detached
          // it.
          if (device.connected) {
            headset = device.headset;
            uuid = c.uuid;
          }
        }
      }
    }
    if (headset) headset->setNotify(uuid, false);
  }

  // A notification of the headset, out through the socket or as a Value change.
  void notify(const std::string& address, const std::string& characteristic, const Bytes& value) {
    std::string path;
    int fd = -1;
    {
      std::lock_guard lock(mutex);
      auto device = devices.find(address);
      // Notifications that were still queued when the link ended are discarded.
      if (device == devices.end() || !device->second.connected) return;
      for (Characteristic& c : device->second.characteristics) {
        if (bluezUuid(c.uuid) == bluezUuid(characteristic) && c.notifying) {
          path = c.path;
          fd = c.acquiredFd;
          // Only the signal route stores the value, which the Value getter then puts into the
          // signal.
          if (fd < 0) c.value = value;
        }
      }
    }
    // No characteristic with this uuid is notifying, so there is nobody to deliver to.
    if (path.empty()) return;
    if (fd >= 0) {
      // As bluetoothd: never waits for the reader; a notification that does not fit is lost.
      if (::send(fd, value.data(), value.size(), MSG_NOSIGNAL | MSG_DONTWAIT) < 0 &&
          (errno == EAGAIN || errno == EWOULDBLOCK)) {
        std::lock_guard lock(mutex);
        // Counts just the notifications lost to a full socket; a send that fails for another
        // reason is not counted.
        ++dropped;
      }
    } else if (sdbus::IObject* object = characteristicObject(address, path)) {
      object->emitPropertiesChangedSignal(characteristicInterface, {"Value"});
    }
  }

  // Ends the device's link as BlueZ does: ServicesResolved and Connected drop, then the calls
  // still waiting fail, then the GATT objects leave the tree. `removeDevice`: the device object
  // goes too, last.
  void endLink(const std::string& address, bool removeDevice) {
    using LossOrder = BluezTestDaemon::LossOrder;
    // Everything the later steps need is taken out of the device under the mutex and used after
    // its release, because the signals call getters that lock it.
    std::vector<std::unique_ptr<sdbus::IObject>> objects;
    std::map<std::uint64_t, std::function<void(const sdbus::Error&)>> waiting;
    std::vector<std::shared_ptr<sdbus::Result<>>> disconnects;
    std::shared_ptr<sim::HeadsetModel> headset;
    std::shared_ptr<Link> link;
    sdbus::IObject* device = nullptr;
    bool wasConnected = false;
    {
      std::lock_guard lock(mutex);
      auto it = devices.find(address);
      if (it == devices.end()) return;
      Device& d = it->second;
      wasConnected = d.connected;
      d.connected = false;
      d.resolved = false;
      // Taking the tickets away also tells a late call's delayed work that it has been answered.
      waiting = std::move(d.waiting);
      disconnects = std::move(d.disconnects);
      for (Characteristic& c : d.characteristics) {
        // Closing is left to the worker while it runs, so notify() can send on a descriptor
        // without holding the mutex.
        if (c.acquiredFd >= 0) closeDaemonEnd(c.acquiredFd);
        c.acquiredFd = -1;
        c.notifying = false;
      }
      // With the GATT cache the objects stay for the next link; else they go with this one.
      if (removeDevice || !options.gattCache) {
        // The cached table is dropped here as well when the device is removed; otherwise the next
        // connect would find it and build nothing.
        objects = std::move(d.gattObjects);
        d.characteristics.clear();
        d.servicePaths.clear();
      }
      headset = d.headset;
      link = d.link;
      device = d.object.get();
    }
    // `link` is held locally, so the pointer stays valid. This also runs when there was no link,
    // as for a Disconnect that aborts a delayed Connect.
    headset->detach(link.get());
    auto failWaiting = [&waiting] {
      for (auto& [ticket, fail] : waiting) {
        fail(sdbus::Error("org.bluez.Error.Failed", "Operation failed with ATT error: 0x0e"));
      }
    };
    // `options.loss` picks which the client learns first: that its pending calls failed, or that
    // the link is gone.
    if (options.loss == LossOrder::callsFirst) failWaiting();
    // A removed device vanishes without a last change, as an object can between a signal and a call.
    if (wasConnected && !removeDevice) {
      // Skipped when the device was not connected, since neither property would have changed.
      device->emitPropertiesChangedSignal(deviceInterface, {"Connected", "ServicesResolved"});
    }
    if (options.loss == LossOrder::linkFirst) failWaiting();
    // Each Disconnect waiting on this link is answered now, after the signal that says it is down.
    for (auto& disconnect : disconnects) disconnect->returnResults();
    for (auto& object : objects) object->emitInterfacesRemovedSignal();
    objects.clear();
    if (removeDevice) {
      std::unique_ptr<sdbus::IObject> deviceObject;
      {
        std::lock_guard lock(mutex);
        auto it = devices.find(address);
        deviceObject = std::move(it->second.object);
        // Unlike a timed-out temporary device, a removed one loses its entry, so advertise() does
        // not bring it back; host() has to be called again.
        devices.erase(it);
      }
      if (deviceObject) deviceObject->emitInterfacesRemovedSignal();
    }
  }

  // Off as BlueZ goes off: PowerState "on-disabling", the links end, then Powered false and
  // PowerState "off".
  void setPowered(bool on) {
    std::vector<std::string> addresses;
    bool wasDiscovering = false;
    {
      std::lock_guard lock(mutex);
      if (powered == on) return;
      // `powered` stays true for now, so PowerState reads "on-disabling" until the links have
      // ended.
      if (!on && options.powerStateProperty) disabling = true;
      // The addresses are copied because endLink takes the mutex itself.
      for (const auto& [address, device] : devices) addresses.push_back(address);
    }
    if (!on) {
      if (options.powerStateProperty) adapter->emitPropertiesChangedSignal(adapterInterface, {"PowerState"});
      for (const std::string& address : addresses) endLink(address, false);
    }
    {
      std::lock_guard lock(mutex);
      powered = on;
      disabling = false;
      // Switching off clears `discovering` and keeps its old value for the signal below; switching
      // on leaves it as it was.
      wasDiscovering = std::exchange(discovering, on && discovering);
      // A start still in its delay finds its client missing and fails with "Not powered".
      if (!on) discoveryClients.clear();
    }
    // One signal carries all the changes, so a client does not see Powered and PowerState
    // disagree.
    std::vector<std::string> changed{"Powered"};
    if (options.powerStateProperty) changed.push_back("PowerState");
    if (!on && wasDiscovering) changed.push_back("Discovering");
    adapter->emitPropertiesChangedSignal(adapterInterface, changed);
  }

  // Every advertiseIntervalMs while discovering: an RSSI change of each device not connected.
  void advertise() {
    std::vector<std::pair<sdbus::IObject*, std::pair<std::string, std::uint64_t>>> advertising;
    std::vector<std::string> reappearing;
    {
      std::lock_guard lock(mutex);
      // Returning without posting the next round is what ends the chain once discovery or power is
      // off.
      if (!discovering || !powered) return;
      for (auto& [address, device] : devices) {
        if (device.connected) continue;
        // The object timed out earlier; the device is exported again below and appears to clients
        // as newly found.
        if (!device.object) {
          reappearing.push_back(address);
          continue;
        }
        // Alternates between -60 and -61, so each signal reports a value that differs from the
        // last.
        device.rssi = device.rssi == -60 ? -61 : -60;
        advertising.emplace_back(device.object.get(), std::pair(address, ++device.advertisements));
      }
    }
    for (const auto& [object, seen] : advertising) {
      object->emitPropertiesChangedSignal(deviceInterface, {"RSSI"});
      // Each advertisement starts its own timeout and makes the earlier ones void, so a device
      // stays while rounds come more often than temporaryTimeoutMs.
      forgetUnlessSeen(seen.first, seen.second);
    }
    for (const std::string& address : reappearing) exportDevice(address);
    worker.post(options.advertiseIntervalMs, [weak = weak_from_this()] {
      if (auto impl = weak.lock()) impl->advertise();
    });
  }

  BluezTestDaemon::Options options;
  // Declared before the bus objects, so that it is destroyed after them also when start() gives up
  // and no BluezTestDaemon exists to do the orderly teardown.
  std::unique_ptr<sdbus::IConnection> connection;
  std::unique_ptr<sdbus::IObject> root;
  std::unique_ptr<sdbus::IObject> adapter;
  std::string adapterPath;
  Worker worker;
  std::unique_ptr<HangUpWatcher> hangUps;
  // Runs the connection's event loop: method calls and property reads arrive on it.
  std::thread loop;

  // Guards the state below that more than one thread uses. It is not recursive, and the property
  // getters lock it.
  mutable std::mutex mutex;
  bool powered;
  bool disabling = false;
  bool discovering = false;
  enum class DiscoveryState { starting, active, stopping };
  std::map<std::string, DiscoveryState> discoveryClients;  // by bus name
  std::vector<std::string> filter;
  // Calls per method name, written by count().
  std::map<std::string, int> calls;
  std::vector<Fault> faults;
  std::uint64_t tickets = 0;
  std::map<std::string, std::vector<std::function<void()>>> held;  // by method, oldest first
  bool linkLostNext = false;  // worker only
  std::shared_ptr<void> treeWatch;  // counts GetManagedObjects calls after rejoinBus
  int treeFailures = 0;             // loop thread, once treeWatch is set
  std::map<std::string, Device> devices;
  // Held as shared_ptr<void>, since the replies of different methods have different types.
  std::vector<std::shared_ptr<void>> unanswered;
  std::uint64_t dropped = 0;  // notifications a full socket lost
};

// Returns null when the bus cannot be reached or the name is not granted. On success the root and
// adapter objects exist and calls are being served.
std::unique_ptr<BluezTestDaemon> BluezTestDaemon::start(const std::string& busAddress, Options options) {
  auto impl = std::make_shared<Impl>(std::move(options));
  // Created here and not in Impl's constructor, where no weak reference to the object is available
  // yet. The callback comes on the watcher's thread and only posts, so the socket's state is
  // changed on the worker.
  impl->hangUps = std::make_unique<HangUpWatcher>([weak = std::weak_ptr(impl)](std::uint64_t token) {
    if (auto impl = weak.lock()) {
      impl->worker.post(0, [weak, token] {
        if (auto impl = weak.lock()) impl->hangUp(token);
      });
    }
  });
  try {
    impl->connection = sdbus::createSessionBusConnectionWithAddress(busAddress);
    // Done before the loop thread starts, so this blocking call has the connection to itself.
    if (!ownBluezName(*impl->connection, impl->options.replaceOwner)) return nullptr;
    impl->exportRoot();
    impl->exportAdapter();
    // A loop of our own: the bus going away first must end it, not the test program.
    impl->loop = std::thread([connection = impl->connection.get()] {
      // An exception leaving the thread function would terminate the whole test program.
      try {
        connection->enterEventLoop();
      } catch (const sdbus::Error&) {
      }
    });
  } catch (const sdbus::Error&) {
    return nullptr;
  }
  return std::unique_ptr<BluezTestDaemon>(new BluezTestDaemon(std::move(impl)));
}

// Stops the threads first, then releases what they used. The worker goes before the loop because
// its work still uses the connection, and the bus objects go before the connection itself.
BluezTestDaemon::~BluezTestDaemon() {
  impl_->worker.stop();
  if (impl_->loop.joinable()) {
    try {
      // Fails if the bus has already gone away; the loop has then ended, or ends, by itself.
      impl_->connection->leaveEventLoop();
    } catch (const sdbus::Error&) {
    }
    impl_->loop.join();
  }
  {
    std::lock_guard lock(impl_->mutex);
    for (auto& [address, device] : impl_->devices) {
      // The headset may outlive the daemon, so it must let go of the link.
      device.headset->detach(device.link.get());
      for (Impl::Characteristic& c : device.characteristics) {
        if (c.acquiredFd >= 0) closeDaemonEnd(c.acquiredFd);
      }
    }
  }
  // Ends the last thread. Closing the sockets above may have made it report hang-ups, but posting
  // to the stopped worker has no effect.
  impl_->hangUps.reset();
  // Bus objects before the connection they live on.
  impl_->unanswered.clear();
  impl_->held.clear();
  impl_->treeWatch.reset();
  // No lock from here on: worker, loop and watcher have all been joined.
  for (auto& [address, device] : impl_->devices) {
    device.disconnects.clear();
    device.waiting.clear();
    device.gattObjects.clear();
    device.object.reset();
  }
  impl_->adapter.reset();
  impl_->root.reset();
  impl_->connection.reset();
}

// Runs on the caller's thread, not the worker, so the device is exported when this returns. The
// result is its object path.
std::string BluezTestDaemon::host(std::shared_ptr<sim::HeadsetModel> headset, const std::string& address,
                                  bool randomAddress, bool malformed) {
  return impl_->host(std::move(headset), address, randomAddress, malformed);
}

// Takes effect at once, without a turn on the worker, so it also catches a call that is queued but
// not yet begun.
void BluezTestDaemon::addFault(Fault fault) {
  std::lock_guard lock(impl_->mutex);
  impl_->faults.push_back(std::move(fault));
}

void BluezTestDaemon::setMtu(std::uint16_t mtu) {
  // connect() reads options.mtu on the worker, so it is changed there. An existing link keeps its
  // value.
  impl_->worker.post(0, [weak = std::weak_ptr(impl_), mtu] {
    if (auto impl = weak.lock()) impl->options.mtu = mtu;
  });
}

// Returns before the link has ended; a test has to wait for the effect. The same holds for the
// other commands that post to the worker.
void BluezTestDaemon::dropLink(const std::string& address) {
  impl_->worker.post(0, [weak = std::weak_ptr(impl_), address] {
    if (auto impl = weak.lock()) impl->endLink(address, false);
  });
}

void BluezTestDaemon::removeDevice(const std::string& address) {
  impl_->worker.post(0, [weak = std::weak_ptr(impl_), address] {
    if (auto impl = weak.lock()) impl->endLink(address, true);
  });
}

void BluezTestDaemon::setPowered(bool powered) {
  impl_->worker.post(0, [weak = std::weak_ptr(impl_), powered] {
    if (auto impl = weak.lock()) impl->setPowered(powered);
  });
}

void BluezTestDaemon::leaveBus() {
  impl_->worker.post(0, [weak = std::weak_ptr(impl_)] {
    // Gives up just the name. The connection, the objects and any links remain, ready for
    // rejoinBus.
    if (auto impl = weak.lock()) impl->connection->releaseName("org.bluez");
  });
}

void BluezTestDaemon::addAdapter() {
  impl_->worker.post(0, [weak = std::weak_ptr(impl_)] {
    auto impl = weak.lock();
    // Does nothing while an adapter is exported; meant to follow a rejoinBus that left it out.
    if (!impl || impl->adapter) return;
    impl->exportAdapter();
    impl->adapter->emitInterfacesAddedSignal();
  });
}

void BluezTestDaemon::rejoinBus(int failedTreeReads, bool withoutAdapter) {
  impl_->worker.post(0, [weak = std::weak_ptr(impl_), failedTreeReads, withoutAdapter] {
    auto impl = weak.lock();
    if (!impl) return;
    // As bluetoothd starting: the name first, the adapter once the controller is set up.
    if (withoutAdapter) impl->adapter.reset();
    if (failedTreeReads > 0) {
      // Without the object manager at "/" the bus library answers GetManagedObjects with an
      // error; a match on the call, which runs on the loop thread before the call is dispatched,
      // counts them and puts the object manager back in time for the call after the last failure.
      impl->root.reset();
      // Set before the match is installed, since the loop thread may use it as soon as the match
      // exists.
      impl->treeFailures = failedTreeReads;
      impl->treeWatch = impl->connection->addMatch(
          "type='method_call',interface='org.freedesktop.DBus.ObjectManager',member='GetManagedObjects'",
          [weak](sdbus::Message&) {
            auto impl = weak.lock();
            if (!impl) return;
            // With failedTreeReads 2, the first two calls find 2 and 1, are counted and fail. The
            // third finds 0, so the object manager is put back and that call succeeds. Only the
            // failed ones are counted under "GetManagedObjects".
            if (impl->treeFailures-- > 0) return impl->count("GetManagedObjects");
            impl->root = sdbus::createObject(*impl->connection, "/");
            impl->root->addObjectManager();
          });
    }
    // Last, because a client starts to read the tree when it sees the name appear, and the
    // failures must be in place by then.
    ownBluezName(*impl->connection, false);
  });
}

void BluezTestDaemon::release(const std::string& method) {
  impl_->worker.post(0, [weak = std::weak_ptr(impl_), method] {
    auto impl = weak.lock();
    if (!impl) return;
    std::vector<std::function<void()>> calls;
    {
      std::lock_guard lock(impl->mutex);
      // The list is emptied first and the calls run unlocked, since each takes the mutex again.
      // They run oldest first.
      calls = std::exchange(impl->held[method], {});
    }
    for (auto& call : calls) call();
  });
}

// A call shows up here once the worker has taken it and matched the fault, not as soon as the
// client has sent it.
int BluezTestDaemon::heldCount(const std::string& method) const {
  std::lock_guard lock(impl_->mutex);
  auto it = impl_->held.find(method);
  return it == impl_->held.end() ? 0 : static_cast<int>(it->second.size());
}

void BluezTestDaemon::closeNotifySocket(const std::string& address, const std::string& characteristic) {
  impl_->worker.post(0, [weak = std::weak_ptr(impl_), address, characteristic] {
    auto impl = weak.lock();
    if (!impl) return;
    std::shared_ptr<sim::HeadsetModel> headset;
    std::string uuid;
    {
      std::lock_guard lock(impl->mutex);
      auto device = impl->devices.find(address);
      if (device == impl->devices.end()) return;
      for (Impl::Characteristic& c : device->second.characteristics) {
        // Closes the daemon's end while the link stays up, which the client sees as a hang-up of
        // the socket alone.
        if (bluezUuid(c.uuid) == bluezUuid(characteristic) && c.acquiredFd >= 0) {
          closeDaemonEnd(c.acquiredFd);
          c.acquiredFd = -1;
          c.notifying = false;
          headset = device->second.headset;
          uuid = c.uuid;
        }
      }
    }
    // Notifications are switched off at the headset as well, so they do not continue without a
    // receiver. The watcher's later report of this token finds nothing to do.
    if (headset) headset->setNotify(uuid, false);
  });
}

void BluezTestDaemon::sendMalformedSignals(const std::string& address) {
  impl_->worker.post(0, [weak = std::weak_ptr(impl_), address] {
    auto impl = weak.lock();
    if (!impl) return;
    sdbus::IObject* device = nullptr;
    std::string path;
    {
      std::lock_guard lock(impl->mutex);
      auto it = impl->devices.find(address);
      if (it == impl->devices.end()) return;
      device = it->second.object.get();
      path = it->second.path;
    }
    const char* properties = "org.freedesktop.DBus.Properties";
    // The first signal has the proper outer shape, with wrong types inside: text for RSSI and a
    // number for ServicesResolved.
    sdbus::Signal mistyped = device->createSignal(properties, "PropertiesChanged");
    mistyped << std::string(deviceInterface)
             << std::map<std::string, sdbus::Variant>{{"RSSI", sdbus::Variant(std::string("loud"))},
                                                      {"ServicesResolved", sdbus::Variant(std::int32_t{3})}}
             << std::vector<std::string>{};
    device->emitSignal(mistyped);
    sdbus::Signal wrongBody = device->createSignal(properties, "PropertiesChanged");
    // The second has a body of a single number where an interface name, a map and a list belong.
    wrongBody << std::int32_t{7};
    device->emitSignal(wrongBody);
    sdbus::Signal wrongAdded = impl->root->createSignal("org.freedesktop.DBus.ObjectManager", "InterfacesAdded");
    // The third announces an added object with plain text in place of an object path and without
    // its interfaces.
    wrongAdded << std::string("not a path");
    impl->root->emitSignal(wrongAdded);
    // The last is well formed but comes from a characteristic under the device that was never
    // announced. The object exists just to send it and is destroyed at the end of this work.
    auto ghost = sdbus::createObject(*impl->connection, path + "/service00ff/char0100");
    sdbus::Signal value = ghost->createSignal(properties, "PropertiesChanged");
    value << std::string(characteristicInterface)
          << std::map<std::string, sdbus::Variant>{{"Value", sdbus::Variant(std::vector<std::uint8_t>{1})}}
          << std::vector<std::string>{};
    ghost->emitSignal(value);
  });
}

bool BluezTestDaemon::isDiscovering() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->discovering;
}

bool BluezTestDaemon::isDiscoveryBusy() const {
  std::lock_guard lock(impl_->mutex);
  // True while any client's start or stop is still in its delay; during that time the same client
  // would be refused with InProgress.
  return std::ranges::any_of(impl_->discoveryClients,
                             [](const auto& c) { return c.second != Impl::DiscoveryState::active; });
}

std::vector<std::string> BluezTestDaemon::discoveryFilter() const {
  std::lock_guard lock(impl_->mutex);
  std::vector<std::string> out = impl_->filter;
  // Sorted, so a test can compare the entries without regard to the order in which they were sent.
  std::ranges::sort(out);
  return out;
}

bool BluezTestDaemon::isConnected(const std::string& address) const { return impl_->isConnected(address); }

bool BluezTestDaemon::isExported(const std::string& address) const {
  std::lock_guard lock(impl_->mutex);
  auto it = impl_->devices.find(address);
  // False both for an unknown device and for a temporary one that has timed out.
  return it != impl_->devices.end() && it->second.object != nullptr;
}

int BluezTestDaemon::linksMade(const std::string& address) const {
  std::lock_guard lock(impl_->mutex);
  auto it = impl_->devices.find(address);
  // Counts links over the device's lifetime, ended ones included. A Connect answered on an
  // existing link adds none, and after removeDevice the count is 0 again.
  return it == impl_->devices.end() ? 0 : it->second.links;
}

std::uint64_t BluezTestDaemon::droppedNotifications() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->dropped;
}

int BluezTestDaemon::callCount(const std::string& method) const {
  std::lock_guard lock(impl_->mutex);
  auto it = impl_->calls.find(method);
  // Includes calls answered by an error fault and calls left unanswered. Held calls count from
  // their release, and late ones from when their work runs.
  return it == impl_->calls.end() ? 0 : it->second;
}

}  // namespace moxell::testing
