# shellcheck shell=bash
# Steps both installers share. The agent writes this text into the installer in
# place of the line that sources it, and fills in the tokens below.

# Where the packages come from: the vendors' base addresses or the operator's
# mirrors; SKIP_REPO_SETUP=1 keeps the repositories the node already has.
# shellcheck disable=SC2034 # used by the installer around this text
DOCKER_REPO_URL=@DOCKER_REPO_URL@
# shellcheck disable=SC2034
NVIDIA_REPO_URL=@NVIDIA_REPO_URL@
SKIP_REPO_SETUP=@SKIP_REPO_SETUP@

# Each step that fails is named on the output (install-system.log), with its
# status and line; the script goes on as before and its exit status stays its
# last command's. Inside the sudo wrapper below the call that used it is named
# instead, and a function's own failing step rather than the call of it. Emptying
# an engine that holds nothing fails by design and is not named.
set -o errtrace
note_failed_step() {
  local status=$? command=$BASH_COMMAND
  [ "${FUNCNAME[1]:-}" != sudo ] || return 0
  [ "${command%% *}" = sudo ] || ! declare -F "${command%% *}" >/dev/null || return 0
  # The commands' own text, matched literally; the arrays are the apt script's.
  # shellcheck disable=SC2016,SC2154
  case $command in
    'docker rm -v -f "${containers[@]}"') [ "${#containers[@]}" -gt 0 ] || return 0 ;;
    'docker rmi -f "${images[@]}"') [ "${#images[@]}" -gt 0 ] || return 0 ;;
  esac
  echo "install-system: step failed with status $status (line ${BASH_LINENO[0]}): $command"
}
trap note_failed_step ERR

STATE_DIR=/var/lib/gpu-node-agent
FIRST_ORIGINALS=$STATE_DIR/backup/first
FIREWALL_RULES=$STATE_DIR/firewall-rules
PACKAGE_ORIGINALS=$STATE_DIR/backup/package
PACKAGES_ABSENT=$STATE_DIR/backup/packages-absent
ENGINE_DROP_IN_DIR=/etc/systemd/system/docker.service.d
ENGINE_PROXY_DROP_IN=$ENGINE_DROP_IN_DIR/http-proxy.conf

# sudo drops the proxy variables by default; the privileged steps keep the ones
# set here. Only their names go on the command line, never their values.
proxy_names=""
for proxy_name in http_proxy https_proxy no_proxy HTTP_PROXY HTTPS_PROXY NO_PROXY; do
  if [ -n "${!proxy_name:-}" ]; then
    proxy_names=${proxy_names:+$proxy_names,}$proxy_name
  fi
done
if [ -n "$proxy_names" ]; then
  sudo() { command sudo --preserve-env="$proxy_names" "$@"; }
fi

repo_setup() {
  [ "$SKIP_REPO_SETUP" != 1 ]
}

# Keeps the node's own version of each PATH the way the first run found it, so
# an uninstall can put it back: a file is copied, a directory noted as present,
# a missing path noted as absent (PATH.absent). What is kept is never replaced.
noted_absent=()
keep_first_originals() {
  local path copy
  sudo install -m 0700 -d "$STATE_DIR" "$STATE_DIR/backup" "$FIRST_ORIGINALS"
  for path in "$@"; do
    copy=$FIRST_ORIGINALS$path
    if sudo test -e "$copy" -o -e "$copy.absent"; then
      continue
    elif [ -d "$path" ]; then
      sudo mkdir -p "$copy"
    elif [ -e "$path" ]; then
      # Not cp --parents: with -p, coreutils 9.1 (Debian 12) fails on an
      # absolute path although it copies the file.
      sudo mkdir -p "${copy%/*}"
      sudo cp -p "$path" "$copy"
    else
      sudo install -D -m 0600 /dev/null "$copy.absent"
      noted_absent+=("$path")
    fi
  done
}

# Notes which engine packages the first run finds missing, one a line, so an
# uninstall purges those and no others. QUERY is dpkg or rpm. A later run
# leaves the note as it is.
note_absent_packages() {
  local query=$1 package absent=""
  shift
  sudo test -e "$PACKAGES_ABSENT" && return 0
  for package in "$@"; do
    if [ "$query" = dpkg ]; then
      [[ $(dpkg-query -W -f='${db:Status-Abbrev}' "$package" 2>/dev/null) == ii* ]] && continue
    else
      rpm -q "$package" >/dev/null 2>&1 && continue
    fi
    absent+=$package$'\n'
  done
  printf '%s' "$absent" | sudo tee "$PACKAGES_ABSENT" >/dev/null
}

# Keeps the package's own version of each PATH that this run, the first,
# found missing and the package has just put in place, so an uninstall that
# leaves the package installed can put it back. A later run keeps none: the
# file may be the agent's by then.
keep_package_originals() {
  local path noted
  for path in "$@"; do
    for noted in "${noted_absent[@]}"; do
      if [ "$noted" = "$path" ] && [ -f "$path" ]; then
        sudo install -m 0700 -d "$PACKAGE_ORIGINALS${path%/*}"
        sudo cp -p "$path" "$PACKAGE_ORIGINALS$path"
      fi
    done
  done
}

# Gives the engine the proxy settings, as a drop-in read before its restart.
# systemd reads % as a specifier and \ and " as quoting.
write_engine_proxy_drop_in() {
  local name value
  [ -n "$proxy_names" ] || return 0
  sudo mkdir -p "$ENGINE_DROP_IN_DIR"
  sudo install -m 0600 /dev/null "$ENGINE_PROXY_DROP_IN"
  {
    echo "[Service]"
    for name in ${proxy_names//,/ }; do
      value=${!name}
      value=${value//\\/\\\\}
      value=${value//\"/\\\"}
      value=${value//%/%%}
      printf 'Environment="%s=%s"\n' "$name" "$value"
    done
  } | sudo tee "$ENGINE_PROXY_DROP_IN" >/dev/null
}

# Puts one rule at the head of its chain unless it is there already, and notes
# the rules this script added so an uninstall removes those and no others. The
# rules are not saved, so a run after a reboot puts them back: each is noted
# once.
insert_firewall_rule() {
  if sudo iptables -C "$@" 2>/dev/null; then
    return 0
  fi
  sudo iptables -I "$@" || return
  sudo grep -qsxF -- "$*" "$FIREWALL_RULES" ||
    echo "$*" | sudo tee -a "$FIREWALL_RULES" >/dev/null
}
