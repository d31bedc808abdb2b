#include "agent/fatal.h"

#include <unistd.h>

#include <cstdio>

#include "common/log.h"

namespace agent {

void fatal(std::string_view message) {
  common::plainLog(message);
  std::fflush(stdout);
  ::_exit(1);
}

}  // namespace agent
