#pragma once

#include <cstddef>
#include <cstdint>

namespace qvn::korl::state_changes {

// Scopes are numbered in the order they are made, per thread. A change of a
// compile-time value is noted with the number of the scope that holds it
// (0: state outside every scope, such as the random engine), so that an
// unrolled loop can tell whether one of its copies changed anything older
// than the copy itself: a copy that did not leaves the next copy to do
// exactly what it did.
std::uint64_t nextScopeSerial();
void note(std::uint64_t scopeSerial);

// Watches the changes noted while it lives; at its end they count for the
// window around it as well.
class Window {
 public:
  Window();
  ~Window();
  Window(const Window&) = delete;
  Window& operator=(const Window&) = delete;

  // The number of the oldest scope changed so far in this window; the
  // largest number when none was.
  std::uint64_t oldestChanged() const;

 private:
  std::uint64_t outer_;
};

// Lookups of a compile-time value, for a loop that wants to know whether
// its body depends on its counter.
void noteRead(const void* entry);

// Counts the lookups of one entry while it lives; watches nest.
class ReadWatch {
 public:
  explicit ReadWatch(const void* entry);
  ~ReadWatch();
  ReadWatch(const ReadWatch&) = delete;
  ReadWatch& operator=(const ReadWatch&) = delete;

  bool read() const;

 private:
  std::size_t slot_;
};

// The step of a loop that counts, inside its body: what it reads and
// changes is not the body's. Its changes are kept aside for the caller to
// note where they count.
class Aside {
 public:
  Aside();
  ~Aside();
  Aside(const Aside&) = delete;
  Aside& operator=(const Aside&) = delete;

  // The number of the oldest scope changed so far while set aside.
  std::uint64_t oldestChanged() const;

 private:
  std::uint64_t outer_;
};

}  // namespace qvn::korl::state_changes
