/*
 * Keeps a mutex-guarded, intrusive doubly linked list of caller-owned Places, with the oldest at
 * the head. Because of the listed flag, repeated Enter or Leave calls do nothing. CloseOldest
 * unlinks the head and then calls its close callback with its owner.
 */
#include "platform/http/detail/header_waiters.h"

namespace platform::http::detail {

namespace {

// Callers hold the mutex; a null prev or next means p is the head or the tail.
void unlink(HeaderWaiters::Place& p, HeaderWaiters::Place*& head, HeaderWaiters::Place*& tail) {
  (p.prev != nullptr ? p.prev->next : head) = p.next;
  (p.next != nullptr ? p.next->prev : tail) = p.prev;
  p.prev = p.next = nullptr;
  p.listed = false;
}

}  // namespace

void HeaderWaiters::Enter(Place& p) {
  const std::lock_guard lock(mutex_);
  if (p.listed) {
    return;
  }
  p.prev = tail_;
  p.next = nullptr;
  (tail_ != nullptr ? tail_->next : head_) = &p;
  tail_ = &p;
  p.listed = true;
}

void HeaderWaiters::Leave(Place& p) {
  const std::lock_guard lock(mutex_);
  if (p.listed) {
    unlink(p, head_, tail_);
  }
}

bool HeaderWaiters::CloseOldest() {
  const std::lock_guard lock(mutex_);
  Place* oldest = head_;
  if (oldest == nullptr) {
    return false;
  }
  unlink(*oldest, head_, tail_);
  // The place is already unlinked before close is called, and close runs while the lock is still
  // held.
  oldest->close(oldest->owner);
  return true;
}

}  // namespace platform::http::detail
