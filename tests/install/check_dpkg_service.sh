#!/usr/bin/env bash
# Installs tablekit-server (with tablekit-tools, for its clients) for real
# with dpkg -i on a machine where systemd does not run, and checks the
# service as far as it can be checked without systemd: the user, the data
# directory, the conffile and the enabled unit that the maintainer scripts
# leave; systemd-analyze verify of both units; the unit's own ExecStart line,
# with the conffile's environment and the unit's LimitNOFILE, run as the
# user tablekit, serving the clients, for the unit and for an instance of the
# template; the same under an imitation of the unit's mount and privilege
# options, with the file store and with PostgreSQL, while strace shows that
# the server keeps within its system call filter, address families and
# MemoryDenyWriteExecute; and that a purge keeps the tables. Removes all it
# installed and made, the user too when it made it. Changes the machine, so
# it is a CI stage run as root, not a CTest test; refuses to run over an
# installed package or an existing /var/lib/tablekit.
#
# Usage: check_dpkg_service.sh BUILD_DIR SOURCE_DIR
set -euo pipefail

build_dir=$(realpath "$1") source_dir=$(realpath "$2")
# shellcheck source=common.sh
. "$(dirname "$0")/common.sh"
[ "$(id -u)" -eq 0 ] || fail "dpkg -i needs root"
require_tools cpack dpkg man systemd-analyze setpriv unshare prlimit strace findmnt pgrep
packages=(tablekit-server tablekit-tools)
for package in "${packages[@]}"; do
  ! dpkg-query -W "$package" >/dev/null 2>&1 || fail "$package is already installed; not touching it"
done
data=/var/lib/tablekit
[ ! -e "$data" ] || fail "$data exists; not touching it"
unit=/lib/systemd/system/tablekit-server.service
template=/lib/systemd/system/tablekit-server@.service
conffile=/etc/default/tablekit-server
had_user=false
! getent passwd tablekit >/dev/null || had_user=true
had_instances=false
[ ! -e /etc/tablekit ] || had_instances=true

scratch=$(mktemp -d "${TMPDIR:-/tmp}/tablekit-service.XXXXXX")
# Outside /tmp, which the imitated service does not see (PrivateTmp).
pg_dir=
server_pid=
pg_pid=
cleanup() {
  [ -z "$server_pid" ] || pkill -TERM -P "$server_pid" 2>/dev/null || true
  [ -z "$server_pid" ] || kill -TERM "$server_pid" 2>/dev/null || true
  [ -z "$pg_pid" ] || kill -INT "$pg_pid" 2>/dev/null || true
  [ -z "$server_pid" ] || wait "$server_pid" 2>/dev/null || true
  [ -z "$pg_pid" ] || wait "$pg_pid" 2>/dev/null || true
  dpkg --purge "${packages[@]}" >/dev/null 2>&1 || true
  rm -rf "$data" "$scratch"
  [ -z "$pg_dir" ] || rm -rf "$pg_dir"
  $had_instances || rm -rf /etc/tablekit
  if ! $had_user && getent passwd tablekit >/dev/null; then
    userdel tablekit && { ! getent group tablekit >/dev/null || groupdel tablekit; }
  fi
}
trap cleanup EXIT

# --- install, without systemd ------------------------------------------------
[ ! -d /run/systemd/system ] || fail "systemd runs here; this check is for a machine without it"
cpack -G DEB --config "$build_dir/CPackConfig.cmake" -B "$scratch/debs" >"$scratch/cpack.log" 2>&1 ||
  { cat "$scratch/cpack.log" >&2; fail "cpack -G DEB"; }
arch=$(dpkg --print-architecture)
version=$(project_version "$source_dir")-1
dpkg -i "$scratch/debs/tablekit-tools_${version}_$arch.deb" "$scratch/debs/tablekit-server_${version}_$arch.deb" \
  >"$scratch/dpkg.log" 2>&1 || { cat "$scratch/dpkg.log" >&2; fail "dpkg -i tablekit-server"; }
! grep -i 'warning\|error' "$scratch/dpkg.log" || fail "dpkg -i said the above"

man -w table_server >/dev/null 2>&1 || fail "man finds no page for table_server"
check_help_and_version /usr/bin/table_server "$(project_version "$source_dir")"

# The user: a system user and group of its own, at home in the data
# directory, with no login shell.
IFS=: read -r _ _ uid gid _ home shell < <(getent passwd tablekit) || fail "no user tablekit"
[ "$(getent group tablekit | cut -d: -f3)" = "$gid" ] || fail "tablekit's group is not tablekit"
[ "$uid" -lt 1000 ] || fail "tablekit is not a system user (uid $uid)"
{ [ "$home" = "$data" ] && [ "$shell" = /usr/sbin/nologin ]; } || fail "tablekit: home $home, shell $shell"
[ "$(stat -c '%U:%G %a' "$data")" = "tablekit:tablekit 755" ] ||
  fail "$data is $(stat -c '%U:%G %a' "$data")"
cmp "$source_dir/service/tablekit-server.default" "$conffile" || fail "$conffile differs from the shipped one"
[[ $(dpkg-query -W -f='${Conffiles}' tablekit-server) == *" $conffile "* ]] || fail "$conffile is no conffile"
# Enabled as deb-systemd-helper does it, for systemd to start at the next boot;
# not started, since no systemd runs here.
wants=/etc/systemd/system/multi-user.target.wants/tablekit-server.service
[ "$(readlink "$wants")" = "$unit" ] || fail "the unit is not enabled: $wants"
# deb-systemd-helper's record of it, which the purge removes with the link.
grep -qx "$wants" /var/lib/systemd/deb-systemd-helper-enabled/tablekit-server.service.dsh-also ||
  fail "deb-systemd-helper has no record of enabling the unit"
! pgrep -u tablekit >/dev/null || fail "something runs as tablekit after the install"

# --- the units -------------------------------------------------------------
for file in "$unit" "$template"; do
  systemd-analyze verify "$file" >"$scratch/verify.out" 2>&1 ||
    { cat "$scratch/verify.out" >&2; fail "systemd-analyze verify $file"; }
  [ ! -s "$scratch/verify.out" ] || { cat "$scratch/verify.out" >&2; fail "systemd-analyze verify $file complains"; }
done

# unit_setting FILE KEY: the value of KEY= in a unit file (its last one).
unit_setting() { sed -n "s/^$2=//p" "$1" | tail -n 1; }

# unit_argv FILE INSTANCE ENVIRONMENT_FILE: sets argv to the unit's ExecStart
# as systemd runs it: %i is the instance, and $TABLE_SERVER_OPTS the words of
# that variable in the environment file. Any other expansion fails the check.
unit_argv() {
  local file=$1 instance=$2 environment=$3 word opts
  # shellcheck disable=SC1090  # the conffile: NAME="VALUE" lines and comments
  opts=$(set -a && . "$environment" && printf '%s' "${TABLE_SERVER_OPTS-}")
  argv=()
  set -f
  for word in $(unit_setting "$file" ExecStart); do
    case $word in
      '$TABLE_SERVER_OPTS') read -r -a words <<<"$opts" && argv+=("${words[@]}") ;;
      *'$'* | *%[^i]*) fail "ExecStart has an expansion this check does not know: $word" ;;
      *) argv+=("${word//%i/$instance}") ;;
    esac
  done
  set +f
  service_environment=(PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin HOME="$data" USER=tablekit
    LOGNAME=tablekit SHELL=/usr/sbin/nologin TABLE_SERVER_OPTS="$opts")
}

# service_command NOFILE COMMAND...: sets cmd to the command as the unit
# runs it: with the unit's user, group, environment and descriptor limit, and
# no new privileges (NoNewPrivileges=yes).
service_command() {
  local nofile=$1
  shift
  cmd=(prlimit --nofile="$nofile:$nofile" setpriv --reuid=tablekit --regid=tablekit --init-groups
    --no-new-privs env -i "${service_environment[@]}" "$@")
}
# as_service NOFILE COMMAND...: becomes that, from / as systemd runs it.
# Call it in a subshell of its own: (as_service ...), or start_server.
as_service() {
  service_command "$@"
  cd / && exec "${cmd[@]}"
}

# start_server NAME COMMAND...: starts the server in the background with its
# output in $scratch/NAME.{out,err} and sets $port once it listens.
start_server() {
  local name=$1
  shift
  "$@" >"$scratch/$name.out" 2>"$scratch/$name.err" &
  server_pid=$!
  port=
  for _ in $(seq 200); do
    port=$(sed -n 's/^table_server: listening on [0-9.]*:\([0-9]*\)$/\1/p' "$scratch/$name.out")
    [ -n "$port" ] && return
    kill -0 "$server_pid" 2>/dev/null || fail "$name: the server ended: $(cat "$scratch/$name.err")"
    sleep 0.1
  done
  fail "$name: the server announced no port: $(cat "$scratch/$name.err")"
}

# server_process: the pid of the running server (under strace, strace's child).
server_process() {
  if [ "$(cat "/proc/$server_pid/comm")" = table_server ]; then
    echo "$server_pid"
  else
    pgrep -P "$server_pid" -x table_server
  fi
}

# stop_server NAME: SIGTERM to the server, then the exit status must be 0 and
# the log end with its stop line.
stop_server() {
  local status=0
  kill -TERM "$(server_process)"
  wait "$server_pid" || status=$?
  server_pid=
  [ "$status" -eq 0 ] || fail "$1: the server exited $status: $(cat "$scratch/$1.err")"
  [[ $(tail -n 1 "$scratch/$1.err") =~ ^[0-9T:.-]{23}Z\ table_server:\ stopped$ ]] || fail "$1: log: $(cat "$scratch/$1.err")"
}

# serves NAME VALUE: the installed clients store VALUE, bump it in a
# transaction and fetch it back.
serves() {
  run /usr/bin/store_datum 127.0.0.1 "$port" ci accounts balance "$2" || fail "$1: store_datum: $err"
  run /usr/bin/bump_datum -t 127.0.0.1 "$port" ci accounts balance || fail "$1: bump_datum -t: $err"
  run /usr/bin/fetch_datum 127.0.0.1 "$port" ci accounts balance || fail "$1: fetch_datum: $err"
  [ "$out" = "$(($2 + 1))"$'\n' ] || fail "$1: fetch_datum printed '$out'"
}

# expect_cap NAME TEXT: the start line announces the cap on connections as TEXT.
expect_cap() {
  [[ $(head -n 1 "$scratch/$1.err") == *"; at most $2"[,\;]* ]] || fail "$1: start line $(head -n 1 "$scratch/$1.err")"
}

# --- the unit's ExecStart, as the service's user -----------------------------
# What the runs below take from the units rather than read: whom they run
# as, and where their options and tables are.
for file in "$unit" "$template"; do
  for setting in User=tablekit Group=tablekit Type=notify Restart=on-failure; do
    [ "$(unit_setting "$file" "${setting%%=*}")" = "${setting#*=}" ] || fail "$file: no $setting"
  done
done
[ "$(unit_setting "$unit" EnvironmentFile)" = "-$conffile" ] || fail "the unit reads no $conffile"
[ "$(unit_setting "$unit" StateDirectory)" = tablekit ] || fail "the unit's StateDirectory"
[ "$(unit_setting "$template" EnvironmentFile)" = "/etc/tablekit/%i.conf" ] ||
  fail "the template reads no /etc/tablekit/INSTANCE.conf"
[ "$(unit_setting "$template" StateDirectory)" = "tablekit/%i" ] || fail "the template's StateDirectory"
nofile=$(unit_setting "$unit" LimitNOFILE)
[ "$(unit_setting "$template" LimitNOFILE)" = "$nofile" ] || fail "the template's LimitNOFILE differs"
# A container may not let even root raise its hard limit, which systemd can;
# then the server runs under that, which must hold the default cap as well.
if [ "$(ulimit -Hn)" != unlimited ] && [ "$(ulimit -Hn)" -lt "$nofile" ]; then
  echo "LimitNOFILE=$nofile is above the hard limit here; the server runs under $(ulimit -Hn)"
  nofile=$(ulimit -Hn)
fi
unit_argv "$unit" "" "$conffile"
! (exec 3<>/dev/tcp/127.0.0.1/7878) 2>/dev/null || fail "port 7878, the service's, is taken here"
start_server unit as_service "$nofile" "${argv[@]}"
[ "$port" = 7878 ] || fail "the service listens on $port"
serves unit 41
expect_cap unit "10000 connections"
stop_server unit
[ "$(stat -c %U "$data/tables.db")" = tablekit ] || fail "the tables are not the user's"

# An instance of the template, with a configuration an administrator wrote.
mkdir -p /etc/tablekit
printf 'TABLE_SERVER_OPTS="-p 0"\n' >/etc/tablekit/ci.conf
install -d -o tablekit -g tablekit "$data/ci"  # what StateDirectory=tablekit/%i makes
unit_argv "$template" ci /etc/tablekit/ci.conf
start_server instance as_service "$nofile" "${argv[@]}"
serves instance 7
stop_server instance
[ -s "$data/ci/tables.db" ] || fail "the instance kept no tables in $data/ci"
rm /etc/tablekit/ci.conf

# --- under the unit's sandbox ---------------------------------------------
# sandboxed COMMAND...: becomes the command in a mount namespace of its own, set
# up as the unit's options would: PrivateDevices (a /dev of pseudo devices),
# PrivateTmp, ProtectHome (nothing to see), ProtectKernelTunables and
# ProtectControlGroups (/proc/sys and /sys read-only), and ProtectSystem=strict
# (every other mount read-only but the StateDirectory).
sandboxed() {
  exec unshare --mount --propagation private bash -euo pipefail -c '
    data=$1 devices=$2; shift 2
    mkdir "$devices"
    mount -t tmpfs -o mode=755 tmpfs "$devices"
    for node in null zero full random urandom tty; do
      touch "$devices/$node" && mount --bind "/dev/$node" "$devices/$node"
    done
    mkdir "$devices/shm" && ln -s /proc/self/fd "$devices/fd"
    for stream in stdin:0 stdout:1 stderr:2; do ln -s "/proc/self/fd/${stream#*:}" "$devices/${stream%:*}"; done
    mount --move "$devices" /dev
    mount -t tmpfs -o mode=1777 tmpfs /dev/shm
    mount -t tmpfs -o mode=1777 tmpfs /tmp
    mount -t tmpfs -o mode=1777 tmpfs /var/tmp
    for home in /home /root /run/user; do
      [ ! -d "$home" ] || mount -t tmpfs -o mode=000 tmpfs "$home"
    done
    mount --bind /proc/sys /proc/sys
    mount --bind "$data" "$data"
    findmnt -rn -o TARGET | sort -u | while read -r target; do
      case $target in
        /dev | /dev/* | /tmp | /var/tmp | /home | /root | /run/user | "$data") ;;
        /proc | /proc/[0-9]* | /proc/self* ) ;;
        *) mount -o remount,bind,ro "$target" 2>/dev/null || mount -o remount,ro "$target" ;;
      esac
    done
    cd /
    exec "$@"' sandbox "$data" "$(mktemp -u "$scratch/dev.XXXXXX")" "$@"
}
# sandboxed_service NOFILE COMMAND...: as_service, in the sandbox; both in a
# subshell of their own, as as_service.
sandboxed_service() {
  service_command "$@"
  sandboxed "${cmd[@]}"
}

# The imitation holds: only the data directory and what the other options
# put in place of the machine's own are writable, even for root; the service
# may write its tables, and sees no home and none of the machine's /tmp.
writable=$(sandboxed findmnt -rn -o TARGET,OPTIONS | awk '$2 ~ /^rw/ { print $1 }' |
  grep -Ev "^(/dev(/.*)?|/tmp|/var/tmp|/home|/root|/run/user|/proc(/[0-9].*|/self.*)?|$data)\$" || true)
[ -z "$writable" ] || fail "the sandbox leaves these writable: $writable"
(sandboxed_service 64 sh -c ": >$data/probe && rm $data/probe") || fail "the sandbox keeps the service from its data"
! (sandboxed_service 64 ls /root) >/dev/null 2>&1 || fail "the sandbox shows /root"
[ -z "$(sandboxed ls -A /tmp)" ] || fail "the sandbox shows the machine's /tmp"
[ "$(sandboxed ls /dev | tr '\n' ' ')" = "fd full null random shm stderr stdin stdout tty urandom zero " ] ||
  fail "the sandbox's /dev: $(sandboxed ls /dev)"

# traced NAME COMMAND...: runs the server under strace -f, its trace in
# $scratch/NAME.trace (open before the switch to the user tablekit), with
# NOTIFY_SOCKET set as systemd sets it. No manager listens there, so the
# server logs that it cannot tell it, but it makes the calls it makes under
# systemd.
traced() {
  local name=$1
  shift
  : >"$scratch/$name.trace" && chmod 666 "$scratch/$name.trace"
  exec 3>"$scratch/$name.trace"
  start_server "$name" sandboxed_service "$nofile" env NOTIFY_SOCKET=/run/systemd/notify \
    strace -f -qq -o /proc/self/fd/3 "$@"
  exec 3>&-
}

# The system calls that the unit's SystemCallFilter allows, with every group
# in it expanded.
syscall_group() {
  local entry
  for entry in $(systemd-analyze syscall-filter "$1" | tail -n +2 | grep -v '^ *#'); do
    if [[ $entry == @* ]]; then syscall_group "$entry"; else echo "$entry"; fi
  done
}
for group in $(unit_setting "$unit" SystemCallFilter); do
  syscall_group "$group"
done | sort -u >"$scratch/allowed"
[ "$(wc -l <"$scratch/allowed")" -gt 100 ] || fail "systemd-analyze lists no calls for the filter"
families=$(unit_setting "$unit" RestrictAddressFamilies)

# check_trace NAME: every call of the server is in the unit's filter, every
# socket it makes of an address family that the unit allows, it has tried to
# tell the manager of both states, and no mapping is made both writable and
# executable nor made executable later (MemoryDenyWriteExecute).
check_trace() {
  local trace=$scratch/$1.trace calls
  sed -n 's/^[0-9]* *\([a-z0-9_]*\)(.*/\1/p' "$trace" | sort -u >"$scratch/$1.calls"
  [ "$(wc -l <"$scratch/$1.calls")" -gt 20 ] || fail "$1: strace saw almost nothing"
  calls=$(comm -23 "$scratch/$1.calls" "$scratch/allowed" | tr '\n' ' ')
  [ -z "$calls" ] || fail "$1: calls outside the unit's SystemCallFilter: $calls"
  ! grep -E '(^| )socket(pair)?\(AF_' "$trace" | grep -Ev "\\((${families// /|}),"  ||
    fail "$1: a socket of a family outside RestrictAddressFamilies=$families"
  for state in READY=1 STOPPING=1; do
    grep -q "\"$state\"" "$trace" || fail "$1: the server never sent $state"
  done
  ! grep -E ' (mmap|mprotect|pkey_mprotect)\(' "$trace" |
    grep -E 'mmap\([^,]*, [^,]*, [^,]*PROT_WRITE\|PROT_EXEC|protect\([^,]*, [^,]*, [^,]*PROT_EXEC' ||
    fail "$1: the mappings above break MemoryDenyWriteExecute"
}

# The file store, synced once a second, logging each connection, in a file
# of its own in the data directory.
printf 'TABLE_SERVER_OPTS="-p 0 -d %s/sandboxed.db -s second -v"\n' "$data" >"$scratch/sandboxed.conf"
unit_argv "$unit" "" "$scratch/sandboxed.conf"
traced file "${argv[@]}"
serves file 99
# MemoryDenyWriteExecute, seen from the other side: no mapping of the running
# server is both writable and executable.
! awk '$2 ~ /wx/' "/proc/$(server_process)/maps" | grep . || fail "file: writable and executable mappings"
expect_cap file "10000 connections"
stop_server file
check_trace file

# The descriptor reserve: under a small limit the server still counts its own
# descriptors in /proc/self/fd and lowers its cap to fit.
printf 'TABLE_SERVER_OPTS="-p 0 -d %s/sandboxed.db -w 2"\n' "$data" >"$scratch/reserve.conf"
unit_argv "$unit" "" "$scratch/reserve.conf"
start_server reserve sandboxed_service 64 "${argv[@]}"
serves reserve 5
[[ $(head -n 1 "$scratch/reserve.err") =~ "at most "([0-9]+)" connections (lowered from 10000 to fit the limit of 64 open files)" ]] &&
  [ "${BASH_REMATCH[1]}" -lt 60 ] || fail "reserve: start line $(head -n 1 "$scratch/reserve.err")"
stop_server reserve

# PostgreSQL, reached through its socket outside /tmp, on a private cluster
# run by the user tablekit (PostgreSQL refuses root).
pg_bin=$(find /usr/lib/postgresql -maxdepth 2 -name bin -type d 2>/dev/null | sort -V | tail -n 1)
[ -x "$pg_bin/initdb" ] || fail "PostgreSQL is not installed (scripts/setup-deps installs it)"
pg_dir=$(mktemp -d /run/tablekit-pg.XXXXXX)
chown tablekit:tablekit "$pg_dir"
(as_service 1024 "$pg_bin/initdb" -D "$pg_dir/data" -A trust -U tablekit) >"$scratch/initdb.log" 2>&1 ||
  { cat "$scratch/initdb.log" >&2; fail "initdb"; }
as_service 1024 "$pg_bin/postgres" -D "$pg_dir/data" -k "$pg_dir" -c listen_addresses= -c fsync=off \
  >"$scratch/postgres.log" 2>&1 &
pg_pid=$!
for _ in $(seq 300); do
  "$pg_bin/pg_isready" -q -h "$pg_dir" && break
  kill -0 "$pg_pid" 2>/dev/null || fail "postgres ended: $(cat "$scratch/postgres.log")"
  sleep 0.1
done
"$pg_bin/pg_isready" -q -h "$pg_dir" || fail "postgres does not answer: $(cat "$scratch/postgres.log")"
printf 'TABLE_SERVER_OPTS="-p 0 -d postgresql:///postgres?host=%s -P 2"\n' "$pg_dir" >"$scratch/pg.conf"
unit_argv "$unit" "" "$scratch/pg.conf"
traced pg "${argv[@]}"
serves pg 1000
expect_cap pg "10000 connections"
stop_server pg
check_trace pg
kill -INT "$pg_pid" && wait "$pg_pid" || true
pg_pid=

# --- a purge keeps the tables ----------------------------------------------
dpkg --purge "${packages[@]}" >"$scratch/dpkg.log" 2>&1 || { cat "$scratch/dpkg.log" >&2; fail "dpkg --purge"; }
[ ! -e "$conffile" ] || fail "the purge left $conffile"
[ ! -e "$wants" ] && [ ! -L "$wants" ] || fail "the purge left $wants"
! ls /var/lib/systemd/deb-systemd-helper-*/*tablekit* 2>/dev/null || fail "the purge left deb-systemd-helper's state"
! ls /etc/systemd/system/*tablekit* 2>/dev/null || fail "the purge left a unit or mask in /etc/systemd/system"
getent passwd tablekit >/dev/null || fail "the purge removed the user tablekit"
cp "$data/tables.db" "$scratch/kept.db"
start_server kept "$build_dir/bin/table_server" -p 0 -d "$scratch/kept.db"
run "$build_dir/bin/fetch_datum" 127.0.0.1 "$port" ci accounts balance || fail "kept: fetch_datum: $err"
[ "$out" = $'42\n' ] || fail "the kept tables hold '$out', not the service's 42"
stop_server kept

echo "dpkg -i of tablekit-server, its service by hand and under its sandbox, dpkg --purge: ok"
