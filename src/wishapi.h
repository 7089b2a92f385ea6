// Wish endpoints and the visitor-name endpoint share setName.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

class Store;
struct Wish;

// Puts w on one line (line breaks become spaces), cuts it to 32 code points
// and trims it; when the result is not empty it is
// stored as the visitor's name and returned, else current stays in effect.
std::string setName(Store* store, const std::string& uid, const std::string& w, const std::string& current);

// The wishes of the list whose title, or title and want together, score at
// least 0.45 against the new ones (similar), best first, at most 3.
std::vector<Wish> findDuplicates(const std::string& title, const std::string& want, const std::vector<Wish>& wishes);

// The wish list last read for the wall, shared by one service's wish
// endpoints. The list is shared read-only and replaced whole; the zero time
// marks it stale while keeping it for the duplicate check.
class WishCache {
 public:
  using Clock = std::chrono::steady_clock;
  using List = std::shared_ptr<const std::vector<Wish>>;
  // The list read for me less than maxAge ago and not marked stale, or null.
  List fresh(const std::string& me, Clock::duration maxAge) const;
  // The last list read, whatever its age and reader, or null.
  List any() const;
  void fill(const std::string& me, List list);
  void markStale();

 private:
  mutable std::mutex mu_;  // never held during a GitLab call
  Clock::time_point at_{};
  std::string me_;
  List list_;
};
