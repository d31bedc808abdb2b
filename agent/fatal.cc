/*
 * Ends the process on the spot: the message is logged, then a registered hook gets its chance to
 * act, then the exit follows.
 */
#include "agent/fatal.h"

#include <unistd.h>

#include <cstdio>

#include "common/log.h"

namespace agent {
namespace {

std::function<void(RunEnd, std::string_view)>& fatalHook() {
  static std::function<void(RunEnd, std::string_view)> hook;
  return hook;
}

}  // namespace

void fatal(RunEnd end, std::string_view message) {
  common::plainLog(message);
  if (fatalHook()) fatalHook()(end, message);
  // _exit does not flush stdio, so buffered output would be lost without this.
  std::fflush(stdout);
  ::_exit(1);
}

void setFatalHook(std::function<void(RunEnd end, std::string_view message)> hook) {
  fatalHook() = std::move(hook);
}

}  // namespace agent
