// Keyword search over the catalog: which skills a query names, in the order
// a visitor reads them, with the text around each match.
#pragma once

#include <string>

#include "skill.h"

// The hits of query (trimmed; matched lower-cased, byte for byte) as the JSON
// text of a list: skills whose name or folder name holds it, then those whose
// description does, then those whose body does, each group in index order.
// Copies are left out. Each hit: name, where, excerpt, rel.
std::string Search(const Index& idx, const std::string& query);

// Up to 40 characters before the first match of query in text and 140 in all,
// counted in code points; line feeds become spaces; "…" marks cut ends.
std::string excerpt(const std::string& text, const std::string& query);
