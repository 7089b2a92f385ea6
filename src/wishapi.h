// Wish endpoints and the visitor-name endpoint share setName.
#pragma once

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

// Empties the process's wish-list cache (tests that switch GitLab servers).
void resetWishCache();
