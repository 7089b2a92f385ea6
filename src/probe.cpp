#include "probe.h"

#include <cstdio>
// placeholder: replaced by the probe command
int cmdProbe(const std::vector<std::string>&) {
  std::fputs("probe: 这个命令还没有构建\n", stderr);
  return 1;
}
