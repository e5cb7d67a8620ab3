#include "platform/async/SerialQueue.h"

#include <deque>
#include <mutex>
#include <utility>

#include "platform/Precondition.h"

namespace moxell::async {

namespace detail {

namespace {
thread_local const SerialQueueState* tlsQueue = nullptr;
// Blocks run per drain before the queue lets other work of the runtime go first.
constexpr int kBlocksPerDrain = 32;
}  // namespace

class SerialQueueState : public std::enable_shared_from_this<SerialQueueState> {
 public:
  explicit SerialQueueState(std::shared_ptr<RuntimeCore> core) noexcept : core_(std::move(core)) {}

  void submit(std::move_only_function<void()> block) {
    bool post = false;
    {
      std::lock_guard lock(mutex_);
      blocks_.push_back(std::move(block));
      post = !scheduled_;
      scheduled_ = true;
    }
    if (post) postDrain();
  }

  void submitAfter(std::uint64_t delayNs, std::move_only_function<void()> block) {
    const std::uint64_t now = core_->nowNs();
    const std::uint64_t deadline = delayNs > ~std::uint64_t{0} - now ? ~std::uint64_t{0} : now + delayNs;
    core_->addTimer(deadline, [self = shared_from_this(), b = std::move(block)]() mutable {
      self->submit(std::move(b));
    });
  }

  bool isCurrent() const noexcept { return tlsQueue == this; }

 private:
  // The job that drains the queue. A runtime drops a job without running it only once it has
  // been shut down; the blocks waiting behind that job will then never run, so they are
  // destroyed there: what they hold (often a copy of this very queue) is released.
  class DrainJob {
   public:
    explicit DrainJob(std::shared_ptr<SerialQueueState> queue) noexcept : queue_(std::move(queue)) {}
    DrainJob(DrainJob&&) noexcept = default;
    DrainJob& operator=(DrainJob&&) = delete;
    ~DrainJob() {
      if (queue_) queue_->dropPending();
    }
    void operator()() { std::exchange(queue_, nullptr)->drain(); }

   private:
    std::shared_ptr<SerialQueueState> queue_;
  };

  void postDrain() { core_->post(Job(DrainJob(shared_from_this()))); }

  // The drain job was dropped: no drain is queued or running any more.
  void dropPending() noexcept {
    std::deque<std::move_only_function<void()>> dropped;  // destroyed after unlocking
    std::lock_guard lock(mutex_);
    dropped.swap(blocks_);
    scheduled_ = false;
  }

  void drain() {
    const SerialQueueState* previous = tlsQueue;
    tlsQueue = this;
    bool more = true;
    for (int i = 0; i < kBlocksPerDrain && more; ++i) {
      std::move_only_function<void()> block;
      {
        std::lock_guard lock(mutex_);
        if (blocks_.empty()) {
          scheduled_ = false;
          more = false;
          break;
        }
        block = std::move(blocks_.front());
        blocks_.pop_front();
      }
      try {
        block();
      } catch (...) {
        MOXELL_PRECONDITION(false, "a SerialQueue block does not throw");
      }
    }
    tlsQueue = previous;
    if (more) {
      std::lock_guard lock(mutex_);
      if (blocks_.empty()) {
        scheduled_ = false;
        more = false;
      }
    }
    if (more) postDrain();
  }

  std::shared_ptr<RuntimeCore> core_;
  std::mutex mutex_;
  std::deque<std::move_only_function<void()>> blocks_;
  bool scheduled_ = false;  // a drain job is queued or running
};

}  // namespace detail

SerialQueue::SerialQueue() : SerialQueue(Runtime::current()) {}
SerialQueue::SerialQueue(Runtime& runtime) : state_(std::make_shared<detail::SerialQueueState>(runtime.core())) {}

void SerialQueue::async(std::move_only_function<void()> block) const { state_->submit(std::move(block)); }

void SerialQueue::asyncAfter(std::uint64_t delayNs, std::move_only_function<void()> block) const {
  state_->submitAfter(delayNs, std::move(block));
}

bool SerialQueue::isCurrent() const noexcept { return state_->isCurrent(); }

}  // namespace moxell::async
