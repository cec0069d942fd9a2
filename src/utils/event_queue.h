// A bounded queue of events between many producers and the one loop that serves them: a
// producer waits only while the queue is full, the loop takes everything queued at once.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

namespace orvalis::utils {

template <class Event>
class EventQueue {
 public:
  explicit EventQueue(std::size_t capacity) : capacity_(capacity) {}

  // Queues the event, waiting while the queue is full; dropped once the queue is stopped.
  void Put(Event event) {
    {
      std::unique_lock lock(mutex_);
      room_.wait(lock, [this] { return stopping_ || queue_.size() < capacity_; });
      if (stopping_) {
        return;
      }
      queue_.push_back(std::move(event));
    }
    ready_.notify_one();
  }

  // Waits for events and swaps them all into `batch` (left empty by the caller); false once
  // the queue is stopped, with whatever was still queued dropped.
  bool TakeAll(std::deque<Event>& batch) {
    {
      std::unique_lock lock(mutex_);
      ready_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
      if (stopping_) {
        return false;
      }
      batch.swap(queue_);
    }
    room_.notify_all();
    return true;
  }

  // Wakes the loop and every waiting producer for good.
  void Stop() {
    {
      const std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    ready_.notify_all();
    room_.notify_all();
  }

 private:
  const std::size_t capacity_;
  std::mutex mutex_;
  std::condition_variable ready_;
  std::condition_variable room_;
  std::deque<Event> queue_;
  bool stopping_ = false;
};

// One thread that serves the events of a queue in the order they were queued, until it is
// destroyed; events still queued then are dropped. Declare it after everything `serve` uses, so
// that it stops first.
template <class Event>
class EventLoop {
 public:
  EventLoop(std::size_t capacity, std::function<void(Event&)> serve)
      : queue_(capacity), serve_(std::move(serve)), thread_([this] { run(); }) {}
  ~EventLoop() {
    queue_.Stop();
    thread_.join();
  }
  EventLoop(const EventLoop&) = delete;
  EventLoop& operator=(const EventLoop&) = delete;

  // Waits only while the queue is full.
  void Put(Event event) { queue_.Put(std::move(event)); }

 private:
  void run() {
    std::deque<Event> batch;
    while (queue_.TakeAll(batch)) {
      for (Event& e : batch) serve_(e);
      batch.clear();
    }
  }

  EventQueue<Event> queue_;
  std::function<void(Event&)> serve_;
  std::thread thread_;  // last: starts once the queue and the handler exist
};

}  // namespace orvalis::utils
