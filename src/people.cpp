#include "people.h"
#include "context.h"
// placeholder: replaced by the roster
std::string displayName(std::string_view s) { return std::string(s); }
void seedPeople(Store*) {}
void loadRoster(Store*) {}
Result<int> refreshPeople(Store*, GitLab*, const Context&) { return 0; }
int resolveUnknown(Store*, GitLab*, const Context&, const std::vector<std::string>&) { return 0; }
