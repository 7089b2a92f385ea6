#include "config.h"
#include "context.h"
// placeholder: replaced by the chat client
Result<std::string> AIConfig::call(const Context&, const std::string&, const std::string&, const std::string&) const {
  return Err("not built yet");
}
