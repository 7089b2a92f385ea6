#include "skill.h"
// placeholder: replaced by the catalog scan
Json toJSON(const Index& idx) { return Json::object(); }
Result<std::shared_ptr<Index>> ScanWithMeta(const std::string& root, const MetaMap*, const HistoryMap*) {
  auto idx = std::make_shared<Index>();
  idx->Repo = root;
  return idx;
}
