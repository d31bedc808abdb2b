# shellcheck shell=bash
# Shared by the stub commands in tests/sandbox/bin (sourced, not run).
#
# stub_log NAME ARGS...   appends "NAME ARGS..." to $SANDBOX_LOG when it is set, and
#                          "== NAME" with the stub's environment to $AGENT_TEST_ENV_LOG
#                          when that is set
# stub_status NAME ARGS...  prints the exit status the stub should end with:
#   STUB_EXIT_<name>=N          every call of the command ends with N
#   STUB_FAIL_<name>=GLOB       calls whose argument text matches GLOB end with
#                               ${STUB_FAIL_STATUS:-1}
#   (<name> is the command name with '-' and '.' written as '_')
# stub_state                 prints the stubs' state directory (created on demand)
# stub_installed PACKAGE     succeeds when PACKAGE is in STUB_PACKAGES_INSTALLED
#                            (separated by spaces) or a package manager stub
#                            installed it (state file "packages")

stub_log() {
  if [ -n "${SANDBOX_LOG:-}" ]; then
    local line=$*
    printf '%s\n' "$line" >>"$SANDBOX_LOG"
  fi
  if [ -n "${AGENT_TEST_ENV_LOG:-}" ]; then
    { echo "== $1"; env; } >>"$AGENT_TEST_ENV_LOG"
  fi
}

stub_status() {
  local name=${1//[-.]/_}
  shift
  local args=$*
  local exit_var=STUB_EXIT_$name fail_var=STUB_FAIL_$name
  if [ -n "${!fail_var:-}" ]; then
    # shellcheck disable=SC2053 # the setting is a glob on purpose
    if [[ $args == ${!fail_var} ]]; then
      echo "${STUB_FAIL_STATUS:-1}"
      return
    fi
  fi
  echo "${!exit_var:-0}"
}

stub_state() {
  local dir=${SANDBOX_DIR:-${TMPDIR:-/tmp}}/stub-state
  mkdir -p "$dir"
  echo "$dir"
}

stub_installed() {
  local p
  for p in ${STUB_PACKAGES_INSTALLED:-}; do [ "$p" = "$1" ] && return 0; done
  grep -qxF -- "$1" "$(stub_state)/packages" 2>/dev/null
}
