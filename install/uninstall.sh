#!/bin/bash
# Undoes what the GPU node agent's installer did to this node, and only that:
# puts back the files the first run found (and removes the ones it did not
# find), uncomments the swap lines it commented in /etc/fstab and turns swap
# back on, removes the firewall rules it added and the engine's TLS directory
# when the agent made it, and restarts the engine with its own settings. The
# packages stay unless --purge-packages is given; then only the ones the first
# run found missing are purged, the engine is stopped, and the agent's state
# directory goes too. The platform is not told.
#
#   gpu-node-agent-uninstall [--purge-packages]
#
# Exit status: 0 when done, or when there is nothing to undo; 1 without root's
# rights or when the state directory cannot be trusted (nothing is changed); 2
# for a wrong argument or while a run of the agent is in progress.

umask 077
STATE_DIR=/var/lib/gpu-node-agent
BACKUP=$STATE_DIR/backup
FIRST_ORIGINALS=$BACKUP/first
PACKAGE_ORIGINALS=$BACKUP/package
PACKAGES_ABSENT=$BACKUP/packages-absent
FIREWALL_RULES=$STATE_DIR/firewall-rules
ENGINE_TLS_MADE=$STATE_DIR/engine-tls-made
RUN_LOCK=$STATE_DIR/run.lock
SELF=/usr/local/sbin/gpu-node-agent-uninstall
# The fstab line of the yum family's engine data volume.
VOLUME_LINE="/dev/docker_btrfs/docker_btrfs01 /var/lib/docker btrfs defaults,nofail 0 0"

purge=""
case ${1:-} in
  "") ;;
  --purge-packages) purge=1 ;;
  *)
    echo "usage: gpu-node-agent-uninstall [--purge-packages]" >&2
    exit 2
    ;;
esac
# Only root can read what the installer kept, or put anything back.
if [ "$(id -u)" != 0 ]; then
  echo "gpu-node-agent-uninstall needs root: run it with sudo." >&2
  exit 1
fi
nothing_to_undo() {
  echo "nothing to undo: the installer has not run on this node, or its changes were undone already"
  exit 0
}
if [ ! -e "$STATE_DIR" ] && [ ! -L "$STATE_DIR" ]; then nothing_to_undo; fi

# Everything below acts with root's rights on what the state directory says:
# the directory and all it holds must be root's, writable by nobody else, and
# hold nothing but plain files and directories.
untrusted=$(find "$STATE_DIR" \( ! -user 0 -o -perm /022 -o ! \( -type f -o -type d \) \) -print -quit 2>&1)
if [ -n "$untrusted" ] || [ -L "$STATE_DIR" ]; then
  echo "refusing to undo anything: ${untrusted:-$STATE_DIR} is not root's alone (owner, mode or type); nothing was changed" >&2
  exit 1
fi

# Not while a run is in progress: it holds the same lock.
if command -v flock >/dev/null; then
  exec 9<>"$RUN_LOCK"
  if ! flock -n 9; then
    holder=$(head -c 16 "$RUN_LOCK" | tr -dc 0-9)
    echo "another run (pid ${holder:-unknown}) is in progress" >&2
    exit 2
  fi
  printf '%s\n' "$$" >"$RUN_LOCK"
fi
# Asked only now: a first run in progress may not have reached the installer yet.
if [ ! -e "$FIRST_ORIGINALS" ]; then nothing_to_undo; fi

# The yum family's installer is the one that keeps the Docker repository file.
yum_family=""
if [ -e "$FIRST_ORIGINALS/etc/yum.repos.d/docker-ce.repo" ] ||
  [ -e "$FIRST_ORIGINALS/etc/yum.repos.d/docker-ce.repo.absent" ]; then
  yum_family=1
fi
if [ -n "$yum_family" ]; then
  known_packages=(docker-ce docker-ce-cli containerd.io)
else
  known_packages=(docker-ce docker-ce-cli containerd.io nvidia-container-toolkit)
fi

# The paths an installer keeps the first-run original of; nothing else that
# the state directory names is touched.
recordable() {
  case $1 in
    /etc/fstab | /etc/fstab.bak | /etc/docker | /etc/docker/daemon.json | \
      /lib/systemd/system/docker.service | /usr/lib/systemd/system/docker.service | \
      /etc/systemd/system/docker.service | /etc/systemd/system/docker.socket | \
      /etc/systemd/system/docker.service.d | /etc/systemd/system/docker.service.d/http-proxy.conf | \
      /etc/containerd | /etc/containerd/config.toml | /etc/yum.repos.d/docker-ce.repo | \
      /etc/apt/keyrings | /etc/apt/keyrings/nvidia-container-toolkit.asc | /etc/apt/keyrings/docker.asc | \
      /etc/apt/sources.list.d/nvidia-docker.list | /etc/apt/sources.list.d/docker.list)
      return 0
      ;;
    /etc/yum.repos.d/CentOS-*) [[ ${1#/etc/yum.repos.d/} =~ ^CentOS-[A-Za-z0-9._-]+$ ]] ;;
    *) return 1 ;;
  esac
}

# The package a path belongs to when the agent put it there with the package.
package_of() {
  case $1 in
    /etc/apt/sources.list.d/docker.list | /etc/apt/keyrings/docker.asc | /etc/yum.repos.d/docker-ce.repo | \
      /lib/systemd/system/docker.service | /usr/lib/systemd/system/docker.service)
      echo docker-ce
      ;;
    /etc/apt/sources.list.d/nvidia-docker.list | /etc/apt/keyrings/nvidia-container-toolkit.asc)
      echo nvidia-container-toolkit
      ;;
    /etc/containerd/config.toml) echo containerd.io ;;
  esac
}

# Which packages the first run found missing: only those are purged. Without
# that record none is, as they may have been there before the agent.
to_purge=()
if [ -n "$purge" ]; then
  if [ -f "$PACKAGES_ABSENT" ]; then
    for package in "${known_packages[@]}"; do
      if grep -qxF -- "$package" "$PACKAGES_ABSENT"; then to_purge+=("$package"); fi
    done
  else
    echo "No package is purged: this node has no record of which packages were there before the agent."
  fi
fi
installed() {
  if [ -n "$yum_family" ]; then
    rpm -q "$1" >/dev/null 2>&1
  else
    [[ $(dpkg-query -W -f='${db:Status-Abbrev}' "$1" 2>/dev/null) == ii* ]]
  fi
}
purged() {
  local p
  for p in "${to_purge[@]}"; do [ "$p" = "$1" ] && return 0; done
  return 1
}

if [ -n "$purge" ] && [ -f "$PACKAGES_ABSENT" ]; then
  kept=()
  for package in "${known_packages[@]}"; do purged "$package" || kept+=("$package"); done
  if [ ${#kept[@]} -gt 0 ]; then
    echo "Not purged: ${kept[*]}, which were installed before the agent first ran."
  fi
fi
if purged docker-ce; then
  echo "Stopping the engine: the agent installed it, and its packages are purged."
  systemctl stop docker.socket docker.service
fi
if [ ${#to_purge[@]} -gt 0 ]; then
  echo "Removing the packages the agent installed: ${to_purge[*]}"
  if [ -n "$yum_family" ]; then
    yum remove -y "${to_purge[@]}"
  else
    apt-get purge -y "${to_purge[@]}"
  fi
fi

# Puts back the swap lines the installer commented (each got one '#' a run)
# and drops the data volume's line it added; every other line stays as it is
# now. When the file changed otherwise since, the current one is kept beside.
restore_fstab() {
  local original=$1 rebuilt
  rebuilt=$(mktemp) || return
  awk -v volume="$VOLUME_LINE" -v restored="$rebuilt.restored" '
    function core(line) { sub(/^#+/, "", line); return line }
    function hashes(line) { match(line, /^#*/); return RLENGTH }
    FNR == NR {
      if ($0 ~ / swap /) original[core($0)] = $0
      if ($0 == volume) had_volume = 1
      next
    }
    {
      c = core($0)
      if ((c in original) && hashes($0) > hashes(original[c])) {
        print original[c]
        print original[c] > restored
        next
      }
      if ($0 == volume && !had_volume) {
        print "removed the engine data volume line (the volume itself is kept): " $0 > restored
        next
      }
      print
    }' "$original" /etc/fstab >"$rebuilt"
  if cmp -s "$rebuilt" /etc/fstab; then
    echo "  /etc/fstab: nothing of the installer's is left in it"
  elif cmp -s "$rebuilt" "$original"; then
    cat "$rebuilt" >/etc/fstab && echo "  restored /etc/fstab"
  else
    cp -p /etc/fstab /etc/fstab.before-uninstall
    cat "$rebuilt" >/etc/fstab
    echo "  /etc/fstab changed since the first run: only the installer's edits were undone:"
    sed 's/^/    /' "$rebuilt.restored"
    echo "  the file as it was is kept as /etc/fstab.before-uninstall"
  fi
  rm -f "$rebuilt" "$rebuilt.restored"
}

echo "Restoring the files the installer found..."
while IFS= read -r -d '' copy; do
  path=${copy#"$FIRST_ORIGINALS"}
  if ! recordable "$path"; then
    echo "  skipped $path: not a file the installer keeps"
    continue
  fi
  if [ "$path" = /etc/fstab ]; then
    restore_fstab "$copy"
    continue
  fi
  mkdir -p "$(dirname "$path")"
  rm -f "$path"
  cp -p "$copy" "$path" && echo "  restored $path"
done < <(find "$FIRST_ORIGINALS" -type f ! -name '*.absent' -print0)

# The engine's own file, made while it ran; it goes with the packages.
if purged docker-ce && [ -e "$FIRST_ORIGINALS/etc/docker.absent" ]; then
  rm -f /etc/docker/key.json
fi

# Deepest first, so a directory the installer made is empty when its turn comes.
while IFS= read -r -d '' marker; do
  path=${marker#"$FIRST_ORIGINALS"}
  path=${path%.absent}
  if ! recordable "$path"; then
    echo "  skipped $path: not a file the installer keeps"
    continue
  fi
  package=$(package_of "$path")
  if [ -n "$package" ] && ! purged "$package"; then
    # The package stays installed: it keeps its own files.
    if [ -f "$PACKAGE_ORIGINALS$path" ]; then
      rm -f "$path"
      cp -p "$PACKAGE_ORIGINALS$path" "$path" && echo "  restored $path as $package installed it"
      continue
    fi
    case $path in
      *.list | *.asc | *.repo)
        if [ -e "$path" ]; then echo "  kept $path: $package stays installed and is updated from there"; fi
        continue
        ;;
    esac
  fi
  if [ -d "$path" ] && [ ! -L "$path" ]; then
    rmdir "$path" 2>/dev/null && echo "  removed $path/"
  elif [ -e "$path" ] || [ -L "$path" ]; then
    rm -f "$path" && echo "  removed $path"
  fi
done < <(find "$FIRST_ORIGINALS" -type f -name '*.absent' -print0 | sort -rz)

# An engine that stays needs a unit. Without a copy of its package's own, the
# package puts it back.
if ! purged docker-ce && [ ! -e /lib/systemd/system/docker.service ] &&
  [ ! -e /usr/lib/systemd/system/docker.service ] && installed docker-ce; then
  echo "Reinstalling docker-ce for its own unit, which the installer replaced..."
  if [ -n "$yum_family" ]; then
    yum reinstall -y docker-ce
  else
    apt-get install --reinstall -y docker-ce
  fi
fi

echo "Turning swap back on..."
swapon -a

if [ -f "$FIREWALL_RULES" ]; then
  echo "Removing the firewall rules the installer added..."
  # Each once, and only when it is there: the rules do not outlive a reboot.
  while read -r -a rule; do
    case "${rule[*]}" in
      "INPUT -p tcp --dport 4243 -j ACCEPT" | "OUTPUT -p tcp --sport 4243 -j ACCEPT" | \
        "INPUT -p tcp -j ACCEPT" | "OUTPUT -p tcp -j ACCEPT") ;;
      *) continue ;;
    esac
    if iptables -C "${rule[@]}" 2>/dev/null; then
      iptables -D "${rule[@]}" && echo "  removed ${rule[*]}"
    fi
  done < <(awk 'NF && !seen[$0]++' "$FIREWALL_RULES")
  rm -f "$FIREWALL_RULES"
fi

plain_path() {
  [[ $1 =~ ^/[A-Za-z0-9._+/-]*[A-Za-z0-9_+-]$ && $1 != *..* ]]
}
if [ -f "$ENGINE_TLS_MADE" ]; then
  tls_dir=$(sed -n 1p "$ENGINE_TLS_MADE")
  # The outermost directory the agent made for it, when that was a parent.
  tls_top=$(sed -n 2p "$ENGINE_TLS_MADE")
  # Only a plain absolute path, as the agent writes it, and only the
  # certificates and keys in it: anything else keeps the directory.
  if plain_path "$tls_dir" && [ -d "$tls_dir" ] && [ ! -L "$tls_dir" ]; then
    if [ -n "$(find "$tls_dir" -mindepth 1 \( ! -type f -o ! -name '*.pem' \) -print -quit)" ]; then
      echo "Kept $tls_dir: it holds files the agent did not make"
    else
      find "$tls_dir" -mindepth 1 -maxdepth 1 -type f -name '*.pem' -delete
      rmdir "$tls_dir" && echo "Removed the engine's TLS directory $tls_dir"
    fi
    # Its parents up to that one, each only when empty.
    if [ ! -e "$tls_dir" ] && plain_path "$tls_top" && [[ $tls_dir == "$tls_top"/* ]]; then
      parent=$tls_dir
      while [ "$parent" != "$tls_top" ]; do
        parent=${parent%/*}
        if [ ! -d "$parent" ] || [ -L "$parent" ]; then break; fi
        if ! rmdir "$parent" 2>/dev/null; then
          echo "Kept $parent: it holds files the agent did not make"
          break
        fi
        echo "Removed $parent, made for the engine's TLS directory"
      done
    fi
  fi
  rm -f "$ENGINE_TLS_MADE"
fi

systemctl daemon-reload
# The engine still runs with the agent's settings until it restarts.
if ! purged containerd.io; then
  systemctl restart containerd
fi
if ! purged docker-ce; then
  if systemctl restart docker; then
    echo "Restarted the engine with its own settings and unit: it no longer listens on TCP 4243 unless those say so."
  else
    echo "The engine did not restart with its own settings: see systemctl status docker."
  fi
fi

if [ -n "$purge" ]; then
  rm -rf "$STATE_DIR"
  echo "Removed $STATE_DIR, the agent's record of this node."
else
  rm -rf "$BACKUP"
  echo "Kept $STATE_DIR/state.json, the record of the agent's runs here (--purge-packages removes it too)."
fi
rm -f "$SELF"

if purged docker-ce; then
  echo "Kept /var/lib/docker and /var/lib/containerd, the engine's data: remove them by hand when no longer wanted."
fi
echo "Kept: the group docker and its members; install-system.sh, install-system.log and agent-result.json where the agent ran."
echo "Not undone: the containers and images the installer deleted are gone."
if [ -n "$yum_family" ]; then
  echo "Not undone: the full system update (yum update) the installer ran."
fi
echo "The platform is not told: it still lists this node until it is removed there."
