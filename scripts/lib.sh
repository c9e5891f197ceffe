# shellcheck shell=bash
# Shell helpers that several scripts need, sourced from the project's top
# folder (". scripts/lib.sh") after they cd there.

# A loopback port nothing listens on, below the kernel's range for
# outgoing connections.
free_port() {
  local port i
  for ((i = 0; i < 100; i++)); do
    port=$((20000 + RANDOM % 12000))
    if ! (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; then
      echo "$port"
      return 0
    fi
  done
  return 1
}
