// The connections that wait for a request header (a new connection's first, a kept-alive one's
// next), oldest first, over every I/O thread of a server. At the connection cap the server
// closes the oldest of them to let a new connection in, instead of refusing it: connections
// held open by headers that never come cannot keep everyone else out. Private to the .cpp
// files of platform/http.
#pragma once

#include <cstddef>
#include <mutex>

namespace platform::http::detail {

class HeaderWaiters {
 public:
  // A connection's place in the line: a member of the connection, left when its header is in
  // and, at the latest, when the connection goes.
  struct Place {
    Place* prev = nullptr;
    Place* next = nullptr;
    bool listed = false;
    // Asks the connection to close; called under the line's lock, so it must only post.
    void (*close)(void* owner) = nullptr;
    void* owner = nullptr;
  };

  // At the back of the line (the newest); a place already in it stays where it is.
  void Enter(Place& p);
  void Leave(Place& p);
  // Asks the connection that has waited longest to close, and takes it out of the line; false
  // when nobody waits.
  bool CloseOldest();

 private:
  std::mutex mutex_;
  Place* head_ = nullptr;
  Place* tail_ = nullptr;
};

// A connection's place, left when it goes.
class HeaderWait {
 public:
  HeaderWait(HeaderWaiters& line, void (*close)(void*), void* owner) : line_(line) {
    place_.close = close;
    place_.owner = owner;
  }
  ~HeaderWait() { line_.Leave(place_); }
  HeaderWait(const HeaderWait&) = delete;
  HeaderWait& operator=(const HeaderWait&) = delete;
  void Enter() { line_.Enter(place_); }
  void Leave() { line_.Leave(place_); }

 private:
  HeaderWaiters& line_;
  HeaderWaiters::Place place_;
};

}  // namespace platform::http::detail
