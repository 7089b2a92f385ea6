// Wish endpoints and the visitor-name endpoint share setName.
#pragma once

#include <string>

class Store;

// Cuts w to 32 code points and trims it; when the result is not empty it is
// stored as the visitor's name and returned, else current stays in effect.
std::string setName(Store* store, const std::string& uid, const std::string& w, const std::string& current);
