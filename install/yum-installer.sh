#!/bin/bash
# Prepares a CentOS-like or Fedora node for containers from scratch: removes any
# earlier engine with its data and settings, points the CentOS repositories at
# the archive, updates the system, installs Docker CE with containerd and the
# iptables services, writes the engine's settings, unit and TLS listener on
# port 4243, and opens the firewall for it.
#
# Every step runs whatever happened before it; the last command is a message
# line, so a run that gets to the end ends with status 0. The agent fills in
# the three engine TLS paths and the repository settings, and puts the shared
# steps in, when it writes this file; the TLS paths must not lie under
# /etc/docker or /var/lib/docker, which the reset below deletes.

VOLUME_GROUP=docker_btrfs
VOLUME=docker_btrfs01
VOLUME_DEVICE=/dev/$VOLUME_GROUP/$VOLUME

# Prints one value of /etc/os-release, read in a subshell.
os_release() {
  (
    key=$1
    # shellcheck source=/dev/null
    . /etc/os-release && printf '%s\n' "${!key:-}"
  )
}

# Builds the engine's data volume on DISK: one DOS partition over the whole
# disk, an LVM group and volume over it, btrfs, mounted on /var/lib/docker
# through /etc/fstab. Only on a whole disk with no partition, holder,
# signature or mount, and only once; otherwise it says why and leaves
# everything as it is.
build_engine_volume() {
  local disk=$1 part
  if grep -q "^$VOLUME_DEVICE " /etc/fstab || sudo vgs "$VOLUME_GROUP" >/dev/null 2>&1; then
    echo "The engine data volume exists already."
    return 0
  fi
  local -a lines
  mapfile -t lines < <(lsblk -nro NAME,TYPE,MOUNTPOINT "$disk" 2>/dev/null)
  if [ "${#lines[@]}" -ne 1 ]; then
    echo "Not building the engine data volume: $disk is missing or in use."
    return 1
  fi
  local name type mountpoint
  read -r name type mountpoint <<<"${lines[0]}"
  if [ "$type" != disk ] || [ -n "$mountpoint" ]; then
    echo "Not building the engine data volume: $disk ($name) is not an unused whole disk."
    return 1
  fi
  # blkid -p ends with 2 when it finds no partition table and no filesystem.
  sudo blkid -p "$disk" >/dev/null 2>&1
  if [ $? -ne 2 ]; then
    echo "Not building the engine data volume: $disk carries a signature."
    return 1
  fi
  if ! command -v mkfs.btrfs >/dev/null || ! sudo modprobe btrfs; then
    echo "Not building the engine data volume: this system has no btrfs."
    return 1
  fi
  case $disk in
    *[0-9]) part=${disk}p1 ;;
    *) part=${disk}1 ;;
  esac
  echo ',,8e' | sudo sfdisk --label dos "$disk"
  sudo udevadm settle
  sudo pvcreate "$part"
  sudo vgcreate "$VOLUME_GROUP" "$part"
  sudo lvcreate -l 100%FREE -n "$VOLUME" "$VOLUME_GROUP"
  sudo mkfs.btrfs "$VOLUME_DEVICE"
  sudo mkdir -p /var/lib/docker
  echo "$VOLUME_DEVICE /var/lib/docker btrfs defaults,nofail 0 0" | sudo tee -a /etc/fstab >/dev/null
  sudo mount -a
}

# shellcheck source=install/installer-common.sh
source "$(dirname "$0")/installer-common.sh" # the agent puts the text here

centos_repos=()
for repo in /etc/yum.repos.d/CentOS-*; do
  if [ -e "$repo" ]; then centos_repos+=("$repo"); fi
done
keep_first_originals /etc/fstab /etc/docker /etc/docker/daemon.json \
  /lib/systemd/system/docker.service /usr/lib/systemd/system/docker.service \
  /etc/systemd/system/docker.service /etc/systemd/system/docker.socket \
  /etc/containerd /etc/containerd/config.toml /etc/yum.repos.d/docker-ce.repo \
  "$ENGINE_DROP_IN_DIR" "$ENGINE_PROXY_DROP_IN" "${centos_repos[@]}"
note_absent_packages rpm docker-ce docker-ce-cli containerd.io

sudo service iptables stop

# The reset below deletes the engine's containers and images with its data.
if docker info >/dev/null 2>&1; then
  mapfile -t containers < <(docker ps -qa)
  [ ${#containers[@]} -eq 0 ] || echo "Deleting containers: ${containers[*]}"
  mapfile -t images < <(docker image ls -a -q)
  [ ${#images[@]} -eq 0 ] || echo "Deleting images: ${images[*]}"
elif [ -e /var/lib/docker ]; then
  # An engine that does not answer (stopped, or out of this user's reach)
  # loses its data all the same: what it holds is named from there.
  mapfile -t containers < <(sudo find /var/lib/docker/containers -mindepth 1 -maxdepth 1 \
    -printf '%f\n' 2>/dev/null || true)
  [ ${#containers[@]} -eq 0 ] || echo "Deleting containers: ${containers[*]}"
  mapfile -t images < <(sudo find /var/lib/docker/image -mindepth 5 -maxdepth 5 \
    -path '*/imagedb/content/sha256/*' -printf '%f\n' 2>/dev/null || true)
  [ ${#images[@]} -eq 0 ] || echo "Deleting images: ${images[*]}"
fi

sudo yum remove containerd.io docker-buildx-plugin docker-ce docker-ce-cli docker-ce-rootless-extras docker-compose-plugin -y
sudo rm -rf /var/lib/docker
sudo rm -rf /etc/docker
sudo rm -f /etc/systemd/system/docker.service /etc/systemd/system/docker.socket
sudo systemctl daemon-reload
sudo groupdel docker

# CentOS releases past their end live on the archive host only.
if repo_setup; then
  sudo sed -i 's/mirrorlist/#mirrorlist/g' /etc/yum.repos.d/CentOS-*
  sudo sed -i 's|#baseurl=http://mirror.centos.org|baseurl=https://vault.centos.org|g' /etc/yum.repos.d/CentOS-*
fi

sudo yum update -y
sudo dnf install -y epel-release
sudo dnf install -y gcc python3-pip device-mapper-persistent-data lvm2

# Fedora needs Docker's Fedora tree: the CentOS one would be asked for paths
# named after the Fedora release number, which do not exist.
if [ "$(os_release ID)" = fedora ]; then
  DOCKER_REPO=$DOCKER_REPO_URL/linux/fedora/docker-ce.repo
else
  DOCKER_REPO=$DOCKER_REPO_URL/linux/centos/docker-ce.repo
fi
if repo_setup; then
  sudo yum-config-manager --add-repo "$DOCKER_REPO"
fi

# The data volume is built only on a disk the operator names; formatting a
# disk nobody asked for could destroy data kept outside any filesystem.
if [ -n "${AGENT_ENGINE_DATA_DISK:-}" ]; then
  build_engine_volume "$AGENT_ENGINE_DATA_DISK"
fi

# dnf 5 took a new form of the command; the old one fails there.
if repo_setup; then
  sudo dnf config-manager --add-repo="$DOCKER_REPO" ||
    sudo dnf config-manager addrepo --overwrite --from-repofile="$DOCKER_REPO"
fi
sudo dnf list docker-ce
sudo dnf -y install iptables --nobest
sudo dnf -y install iptables-services --nobest
sudo systemctl enable iptables.service
sudo systemctl enable ip6tables.service
sudo systemctl start iptables.service
sudo systemctl start ip6tables.service
sudo dnf install docker-ce --nobest -y
keep_package_originals /lib/systemd/system/docker.service /usr/lib/systemd/system/docker.service \
  /etc/containerd/config.toml
sudo docker --version
sudo usermod -aG docker "$(whoami)"
sudo systemctl start docker
sudo systemctl enable docker
sudo groupadd docker
sudo usermod -aG docker "$USER"
echo "Installation Complete "

sudo mkdir -p /etc/docker
sudo mkdir -p /etc/systemd/system/docker.service.d
write_engine_proxy_drop_in

sudo tee /etc/docker/daemon.json >/dev/null <<'EOF'
{
    "exec-opts": ["native.cgroupdriver=systemd"],
    "log-driver": "json-file",
    "log-opts": {
        "max-size": "100m"
    },
    "storage-driver": "overlay2",
    "node-generic-resources": [],
    "features": {
        "buildkit": true
    },
    "debug": true
}
EOF

sudo tee /lib/systemd/system/docker.service >/dev/null <<'EOF'
[Unit]
Description=Docker Application Container Engine
Documentation=https://docs.docker.com
After=network-online.target firewalld.service containerd.service
Wants=network-online.target
Requires=docker.socket containerd.service

[Service]
Type=notify
# The engine opens its local socket itself; the TCP listener on 4243 accepts
# only clients whose certificates the node CA signed.
ExecStart=/usr/bin/dockerd --config-file=/etc/docker/daemon.json -H tcp://0.0.0.0:4243 -H unix:// --containerd=/run/containerd/containerd.sock --tlsverify --tlscacert=@ENGINE_TLS_CA_CERT@ --tlscert=@ENGINE_TLS_SERVER_CERT@ --tlskey=@ENGINE_TLS_SERVER_KEY@
ExecReload=/bin/kill -s HUP $MAINPID
TimeoutSec=0
RestartSec=2
Restart=always

# Give up after three failed starts within a minute.
StartLimitBurst=3
StartLimitInterval=60s

# No resource limits on the engine itself.
LimitNOFILE=infinity
LimitNPROC=infinity
LimitCORE=infinity
TasksMax=infinity

# Containers get their own cgroups; stopping the engine leaves them running.
Delegate=yes
KillMode=process
OOMScoreAdjust=-500

[Install]
WantedBy=multi-user.target
EOF

sudo mkdir -p /etc/containerd
sudo tee /etc/containerd/config.toml >/dev/null <<'EOF'
# containerd settings for the container engine of this node.

# No plug-in is disabled; every other setting keeps containerd's default.

disabled_plugins = []

#root = "/var/lib/containerd"

#state = "/run/containerd"

#subreaper = true

#oom_score = 0

#[grpc]
#  address = "/run/containerd/containerd.sock"
#  uid = 0
#  gid = 0

#[debug]
#  address = "/run/containerd/debug.sock"
#  uid = 0
#  gid = 0
#  level = "info"
EOF

sudo systemctl daemon-reload
sudo systemctl restart containerd
sudo systemctl restart docker
sudo systemctl status docker

# Each rule goes to the head of its chain, so the all-TCP rules end up first.
insert_firewall_rule INPUT -p tcp --dport 4243 -j ACCEPT
insert_firewall_rule OUTPUT -p tcp --sport 4243 -j ACCEPT
insert_firewall_rule INPUT -p tcp -j ACCEPT
insert_firewall_rule OUTPUT -p tcp -j ACCEPT

echo "Installation Complete "
