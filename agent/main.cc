#include <csignal>
#include <cstdio>

#include "agent/settings.h"

int main(int /*argc*/, char** /*argv*/) {
  std::signal(SIGPIPE, SIG_IGN);
  auto loaded = agent::loadSettingsFromProcess();
  if (!loaded.settings) {
    std::fprintf(stderr, "%s\n", loaded.error.c_str());
    return 2;
  }
  std::printf("settings loaded; the enrolment run is not built yet\n");
  return 0;
}
