# What the scripts that run the Relayo agent in the stand-in host share:
# the host's build, and everything the host talks to, made for the occasion
# in a temporary folder and removed at the end:
#   - the stand-in store on 127.0.0.1 (plain http), which takes the pairing
#     code CODE-42 for the store "North Star";
#   - a private Secret Service (gnome-keyring on a private session bus);
#   - a private CUPS scheduler;
#   - a temporary home with its XDG folders.
# Sourced by a script running with `set -euo pipefail` in the repository's
# top folder.

readonly standInHost=build/test/relayo-stand-in-host
readonly appVersion=1.0
readonly code=CODE-42
readonly storeName="North Star"

# Configures build/test as `scripts/build test` does, and builds the host
# alone in it (ninja does nothing when it is up to date).
buildStandInHost() {
    cmake -S . -B build/test -G Ninja -DCMAKE_BUILD_TYPE=Debug "-DCMAKE_CXX_FLAGS_DEBUG=-g -O1" \
        -DPLUMEO_SANITIZE=ON -DPLUMEO_WARNINGS_AS_ERRORS=ON >/dev/null
    cmake --build build/test --target relayo-stand-in-host
}

# Waits up to ten seconds for the command to succeed.
waitFor() {
    local tries
    for ((tries = 0; tries < 100; ++tries)); do
        "$@" && return 0
        sleep 0.1
    done
    printf '%s: gave up waiting for: %s\n' "${0##*/}" "$*" >&2
    exit 1
}

# Makes the temporary folder $work with a home and its XDG folders, which the
# environment then names; when the script exits, every process in $pids
# ends, the scheduler stops and the folder is removed.
makeSandbox() {
    work=$(mktemp -d)
    pids=()
    trap removeSandbox EXIT
    export HOME=$work/home
    export XDG_CONFIG_HOME=$HOME/.config XDG_DATA_HOME=$HOME/.local/share XDG_STATE_HOME=$HOME/.local/state
    export XDG_CACHE_HOME=$HOME/.cache XDG_RUNTIME_DIR=$HOME/runtime
    mkdir -p "$XDG_CONFIG_HOME" "$XDG_DATA_HOME" "$XDG_STATE_HOME" "$XDG_CACHE_HOME" "$XDG_RUNTIME_DIR"
    chmod 700 "$XDG_RUNTIME_DIR"
}

removeSandbox() {
    local pid
    for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
    for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
    scripts/test-scheduler stop "$work/cups" 2>/dev/null || true
    rm -rf "$work"
}

# Starts the store with its reports appended to the file, and gives it the
# pairing code. It reads its commands from a FIFO that descriptor 3 keeps
# open; its port is then in $storePort.
startStore() {
    local reports=$1
    mkfifo "$work/store-commands"
    /usr/bin/python3 Tests/Support/stand-in-store --app-version "$appVersion" \
        <"$work/store-commands" >>"$reports" &
    pids+=($!)
    exec 3>"$work/store-commands"
    waitFor grep -q '^ready ' "$reports"
    storePort=$(sed -n 's/^ready //p' "$reports")
    printf '{"pairingCode": "%s", "storeName": "%s"}\n' "$code" "$storeName" >&3
}

# The keyring's password makes its login collection, unlocked.
startKeyring() {
    dbus-daemon --session --nofork --address="unix:path=$work/bus" 2>/dev/null &
    pids+=($!)
    export DBUS_SESSION_BUS_ADDRESS=unix:path=$work/bus
    waitFor test -S "$work/bus"
    printf 'stand-in keyring' | gnome-keyring-daemon --foreground --unlock --components=secrets 2>/dev/null &
    pids+=($!)
    gdbus wait --session --timeout 20 org.freedesktop.secrets
}

# Starts the private scheduler in $work/cups, which the environment then names.
startScheduler() {
    scripts/test-scheduler start "$work/cups" $$
    export CUPS_SERVER=$work/cups/cups.sock CUPS_SERVERROOT=$work/cups/etc
}
