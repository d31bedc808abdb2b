#!/bin/bash
# Undoes what the GPU node agent's installer did to this node, as far as it can:
# puts back the files the first run found (and removes the ones it did not
# find), turns swap back on, removes the firewall rules the installer added and
# the engine's TLS directory when the agent made it. The packages stay unless
# --purge-packages is given. The platform is not told.
#
#   gpu-node-agent-uninstall [--purge-packages]

STATE_DIR=/var/lib/gpu-node-agent
FIRST_ORIGINALS=$STATE_DIR/backup/first
FIREWALL_RULES=$STATE_DIR/firewall-rules
ENGINE_TLS_MADE=$STATE_DIR/engine-tls-made
SELF=/usr/local/sbin/gpu-node-agent-uninstall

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
if [ ! -d "$FIRST_ORIGINALS" ]; then
  echo "Nothing to undo: $FIRST_ORIGINALS does not exist, so the installer has not run on this node." >&2
  exit 1
fi
# The yum family's installer is the one that keeps the Docker repository file.
yum_family=""
if [ -e "$FIRST_ORIGINALS/etc/yum.repos.d/docker-ce.repo" ] ||
  [ -e "$FIRST_ORIGINALS/etc/yum.repos.d/docker-ce.repo.absent" ]; then
  yum_family=1
fi

echo "Restoring the files the installer found..."
while IFS= read -r -d '' copy; do
  path=${copy#"$FIRST_ORIGINALS"}
  mkdir -p "$(dirname "$path")"
  rm -f "$path"
  cp -p "$copy" "$path" && echo "  restored $path"
done < <(find "$FIRST_ORIGINALS" -type f ! -name '*.absent' -print0)

# Deepest first, so a directory the installer made is empty when its turn comes.
while IFS= read -r -d '' marker; do
  path=${marker#"$FIRST_ORIGINALS"}
  path=${path%.absent}
  if [ -d "$path" ] && [ ! -L "$path" ]; then
    rmdir "$path" 2>/dev/null && echo "  removed $path/"
  elif [ -e "$path" ] || [ -L "$path" ]; then
    rm -f "$path" && echo "  removed $path"
  fi
done < <(find "$FIRST_ORIGINALS" -type f -name '*.absent' -print0 | sort -rz)

echo "Turning swap back on..."
swapon -a

if [ -f "$FIREWALL_RULES" ]; then
  echo "Removing the firewall rules the installer added..."
  while read -r -a rule; do
    [ ${#rule[@]} -gt 0 ] || continue
    iptables -D "${rule[@]}" && echo "  removed ${rule[*]}"
  done <"$FIREWALL_RULES"
  rm -f "$FIREWALL_RULES"
fi

if [ -f "$ENGINE_TLS_MADE" ]; then
  tls_dir=$(head -n 1 "$ENGINE_TLS_MADE")
  # Only a plain absolute path below /, as the agent writes it.
  if [[ $tls_dir =~ ^/[A-Za-z0-9._+/-]*[A-Za-z0-9_+-]$ && $tls_dir != *..* ]]; then
    rm -rf "$tls_dir" && echo "Removed the engine's TLS directory $tls_dir"
  fi
  rm -f "$ENGINE_TLS_MADE"
fi

if [ -n "$purge" ]; then
  echo "Removing the packages..."
  if [ -n "$yum_family" ]; then
    yum remove -y docker-ce docker-ce-cli containerd.io
  else
    apt-get purge -y docker-ce docker-ce-cli containerd.io nvidia-container-toolkit
  fi
else
  echo "The packages stay installed (--purge-packages removes them)."
fi
systemctl daemon-reload

rm -rf "$FIRST_ORIGINALS"
rm -f "$SELF"

echo "Not undone: the containers and images the installer deleted are gone."
if [ -n "$yum_family" ]; then
  echo "Not undone: the full system update (yum update) the installer ran."
fi
echo "The platform is not told: it still lists this node until it is removed there."
