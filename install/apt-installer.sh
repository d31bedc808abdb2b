#!/bin/bash
# Prepares an Ubuntu or Debian node for GPU containers: swap off for good, the
# NVIDIA container toolkit, Docker CE with containerd (or an emptied engine
# when one already answers), the engine's settings, unit and TLS listener on
# port 4243, and firewall rules for it.
#
# Every step runs whatever happened before it; the exit status is that of the
# last command. The agent fills in the three engine TLS paths and the
# repository settings, and puts the shared steps in, when it writes this file.

KEYRINGS=/etc/apt/keyrings
NVIDIA_KEYRING=$KEYRINGS/nvidia-container-toolkit.asc
DOCKER_KEYRING=$KEYRINGS/docker.asc

# Prints one value of /etc/os-release, read in a subshell.
os_release() {
  (
    key=$1
    # shellcheck source=/dev/null
    . /etc/os-release && printf '%s\n' "${!key:-}"
  )
}

# shellcheck source=install/installer-common.sh
source "$(dirname "$0")/installer-common.sh" # the agent puts the text here

keep_first_originals /etc/fstab /etc/fstab.bak /etc/docker /etc/docker/daemon.json \
  /lib/systemd/system/docker.service /usr/lib/systemd/system/docker.service \
  /etc/containerd /etc/containerd/config.toml "$KEYRINGS" "$NVIDIA_KEYRING" "$DOCKER_KEYRING" \
  /etc/apt/sources.list.d/nvidia-docker.list /etc/apt/sources.list.d/docker.list \
  "$ENGINE_DROP_IN_DIR" "$ENGINE_PROXY_DROP_IN"
note_absent_packages dpkg docker-ce docker-ce-cli containerd.io nvidia-container-toolkit

echo "Disabling swap...."
sudo swapoff -a

# Keys go into keyring files that only their own source entries trust. An HTTP
# error must fail the fetch: a saved error page is no key, and in
# sources.list.d it would break every later apt command.
if repo_setup; then
  sudo install -m 0755 -d "$KEYRINGS"
  sudo curl -fsSL "$NVIDIA_REPO_URL/libnvidia-container/gpgkey" -o "$NVIDIA_KEYRING"
  sudo chmod a+r "$NVIDIA_KEYRING"

  # The toolkit publishes one stable list for every deb distribution; a mirror
  # takes the vendor's place in it.
  if nvidia_list=$(curl -fsSL "$NVIDIA_REPO_URL/libnvidia-container/stable/deb/nvidia-container-toolkit.list"); then
    printf '%s\n' "$nvidia_list" |
      sed -e "s#https://nvidia.github.io#$NVIDIA_REPO_URL#g" \
        -e "s#deb http#deb [signed-by=$NVIDIA_KEYRING] http#" |
      sudo tee /etc/apt/sources.list.d/nvidia-docker.list >/dev/null
  fi
fi

# The node has no console for dpkg's questions: where dpkg would ask about a
# configuration file, it takes its default, and without one keeps the file on
# disk (an earlier, failed run's or the operator's), with the package's version
# put beside it (.dpkg-dist).
sudo apt-get update
sudo apt-get install -y nvidia-container-toolkit -o Dpkg::Options::=--force-confdef -o Dpkg::Options::=--force-confold

# Only "word swap word" with spaces counts as a swap line; a line already
# commented gets one more '#'. fstab.bak keeps the file as it was before the
# first run; a later run does not replace it.
[ -e /etc/fstab.bak ] || sudo cp -p /etc/fstab /etc/fstab.bak
sudo sed -i '/ swap / s/^/#/' /etc/fstab

echo "Installing necessary dependencies...."
sudo apt-get install apt-transport-https ca-certificates curl -y -o Dpkg::Options::=--force-confdef -o Dpkg::Options::=--force-confold

echo "Setting up hostname...."

if ! docker info >/dev/null 2>&1; then
  echo "Installing Docker...."
  # Docker publishes one tree per distribution; Debian suites exist only in
  # the Debian tree. Ubuntu derivatives name their Ubuntu base.
  case " $(os_release ID) $(os_release ID_LIKE) " in
    *" ubuntu "*) docker_tree=ubuntu codename=$(os_release UBUNTU_CODENAME) ;;
    *" debian "*) docker_tree=debian codename="" ;;
    *) docker_tree=ubuntu codename="" ;;
  esac
  if [ -z "$codename" ]; then
    codename=$(os_release VERSION_CODENAME)
  fi
  if [ -z "$codename" ]; then
    codename=$(lsb_release -cs)
  fi
  if repo_setup; then
    sudo install -m 0755 -d "$KEYRINGS"
    sudo curl -fsSL "$DOCKER_REPO_URL/linux/$docker_tree/gpg" -o "$DOCKER_KEYRING"
    sudo chmod a+r "$DOCKER_KEYRING"
    echo "deb [arch=amd64 signed-by=$DOCKER_KEYRING] $DOCKER_REPO_URL/linux/$docker_tree $codename stable" |
      sudo tee /etc/apt/sources.list.d/docker.list >/dev/null
  fi
  sudo apt-get update
  sudo apt-get install docker-ce docker-ce-cli containerd.io -y -o Dpkg::Options::=--force-confdef -o Dpkg::Options::=--force-confold
  keep_package_originals /lib/systemd/system/docker.service /usr/lib/systemd/system/docker.service \
    /etc/containerd/config.toml
else
  # An engine this user can reach is kept, but emptied.
  mapfile -t containers < <(docker ps -qa)
  [ ${#containers[@]} -eq 0 ] || echo "Deleting containers: ${containers[*]}"
  docker rm -v -f "${containers[@]}"
  mapfile -t images < <(docker image ls -a -q)
  [ ${#images[@]} -eq 0 ] || echo "Deleting images: ${images[*]}"
  docker rmi -f "${images[@]}"
  docker network prune
fi

if lspci | grep -i nvidia >/dev/null; then
  DEFAULT_RUNTIME=nvidia
else
  DEFAULT_RUNTIME=runc
fi

sudo mkdir -p /etc/systemd/system/docker.service.d

# The engine is started with --config-file, so the file has to exist even
# where no package created /etc/docker.
sudo mkdir -p /etc/docker
sudo rm -f /etc/docker/daemon.json
sudo tee /etc/docker/daemon.json >/dev/null <<EOF
{
  "exec-opts": [
    "native.cgroupdriver=systemd"
  ],
  "log-driver": "json-file",
  "log-opts": {
    "max-size": "100m"
  },
  "storage-driver": "overlay2",
  "runtimes": {
    "nvidia": {
      "path": "nvidia-container-runtime",
      "runtimeArgs": []
    }
  },
  "default-runtime": "$DEFAULT_RUNTIME",
  "node-generic-resources": [],
  "features": {
    "buildkit": true
  },
  "debug": true
}
EOF

write_docker_unit() {
  sudo tee "$1" >/dev/null <<'EOF'
[Unit]
Description=Docker Application Container Engine
Documentation=https://docs.docker.com
After=network-online.target firewalld.service containerd.service
Wants=network-online.target
Requires=docker.socket
Wants=containerd.service

[Service]
Type=notify
# The local API socket comes from docker.socket; the TCP listener on 4243
# accepts only clients whose certificates the node CA signed.
ExecStart=/usr/bin/dockerd --config-file=/etc/docker/daemon.json -H tcp://0.0.0.0:4243 -H fd:// --containerd=/run/containerd/containerd.sock --tlsverify --tlscacert=@ENGINE_TLS_CA_CERT@ --tlscert=@ENGINE_TLS_SERVER_CERT@ --tlskey=@ENGINE_TLS_SERVER_KEY@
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
}

sudo rm -f /lib/systemd/system/docker.service
sudo rm -f /usr/lib/systemd/system/docker.service
write_docker_unit /lib/systemd/system/docker.service
write_docker_unit /usr/lib/systemd/system/docker.service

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

write_engine_proxy_drop_in

sudo usermod -aG docker "$USER"
sudo systemctl daemon-reload
sudo systemctl restart docker
sudo systemctl restart containerd

# Each rule goes to the head of its chain, so the all-TCP rules end up first.
insert_firewall_rule INPUT -p tcp --dport 4243 -j ACCEPT
insert_firewall_rule OUTPUT -p tcp --sport 4243 -j ACCEPT
insert_firewall_rule INPUT -p tcp -j ACCEPT
insert_firewall_rule OUTPUT -p tcp -j ACCEPT

echo "Disabling Swap..."
swapoff -a
