#!/usr/bin/env bash
# Builds the Debian packages with cpack from the build tree into a scratch
# directory and checks them: names, versions, maintainer, architecture and
# dependencies (the stores' libraries and libsystemd for table_server alone),
# which package holds which file, the server's conffile and maintainer
# scripts, the licence and changelog each carries, that lintian finds nothing
# to warn about, that systemd-analyze accepts the units and finds each of their
# protections in force, and, unpacked with dpkg -x, that the programs run and
# the packaged library links a consumer.
#
# Usage: check_package.sh BUILD_DIR SOURCE_DIR CXX CXX_FLAGS LINK_FLAGS PROGRAM...
# With TABLEKIT_EXPECT_HARDENED=1 in the environment (an optimised, unsanitized
# build) lintian must also find every program hardened, and with
# TABLEKIT_EXPECT_FORTIFIED=1 (such a build by GCC) calling checked functions.
set -euo pipefail

build_dir=$1 source_dir=$2 cxx=$3 cxx_flags=$4 link_flags=$5
shift 5
programs=("$@")

# shellcheck source=common.sh
. "$(dirname "$0")/common.sh"
require_tools cpack dpkg-deb dpkg-architecture dpkg-parsechangelog pkg-config lintian readelf \
  systemd-analyze
scratch=$(mktemp -d "${TMPDIR:-/tmp}/tablekit-package.XXXXXX")
trap 'rm -rf "$scratch"' EXIT

cpack -G DEB --config "$build_dir/CPackConfig.cmake" -B "$scratch/debs" >"$scratch/cpack.log" 2>&1 ||
  { cat "$scratch/cpack.log" >&2; fail "cpack -G DEB"; }

upstream_version=$(project_version "$source_dir")
version=$upstream_version-1
libdir=$(installed_libdir "$build_dir")
[ "$libdir" = "lib/$(dpkg-architecture -qDEB_HOST_MULTIARCH)" ] ||
  fail "the library installs into $libdir, not the multiarch directory"
arch=$(dpkg --print-architecture)
tools=$scratch/debs/tablekit-tools_${version}_${arch}.deb
server=$scratch/debs/tablekit-server_${version}_${arch}.deb
dev=$scratch/debs/libtablekit-dev_${version}_${arch}.deb
{ [ -f "$tools" ] && [ -f "$server" ] && [ -f "$dev" ]; } || fail "cpack made $(ls "$scratch/debs")"
# Since each package names its dependencies, cpack says nothing of one without.
! grep 'will have no dependencies' "$scratch/cpack.log" || fail "cpack: a package without dependencies"

field() { dpkg-deb -f "$1" "$2"; }
[ "$(field "$tools" Package)" = tablekit-tools ] || fail "tools package name"
[ "$(field "$server" Package)" = tablekit-server ] || fail "server package name"
[ "$(field "$dev" Package)" = libtablekit-dev ] || fail "dev package name"
for deb in "$tools" "$server" "$dev"; do
  [ "$(field "$deb" Version)" = "$version" ] || fail "$deb: version $(field "$deb" Version)"
  [ "$(field "$deb" Architecture)" = "$arch" ] || fail "$deb: architecture"
  [ "$(field "$deb" Maintainer)" = "tablekit maintainers <maintainers@tablekit.example>" ] ||
    fail "$deb: maintainer $(field "$deb" Maintainer)"
  # A synopsis, then an extended description indented by exactly one space.
  [ "$(field "$deb" Description | wc -l)" -gt 1 ] || fail "$deb: no long description"
  ! field "$deb" Description | tail -n +2 | grep -qv '^ [^ ]' || fail "$deb: description layout"
done
for deb in "$tools" "$server"; do
  [ "$(field "$deb" Section)" = net ] || fail "$deb: section $(field "$deb" Section)"
done
[ "$(field "$dev" Section)" = libdevel ] || fail "dev package: section $(field "$dev" Section)"

# The programs hold the library statically: they need the C runtime, the C++
# runtime unless they carry it (TABLEKIT_STATIC_CXX_RUNTIME), and nothing of
# this project. The stores' libraries and libsystemd are table_server's
# alone, and so is adduser, for its postinst.
# has_depends PACKAGE DEB NAME...: the package depends on each NAME.
has_depends() {
  local package=$1 deb=$2 name names
  shift 2
  names=$(field "$deb" Depends | tr ',|' '\n\n' | awk '{ print $1 }')
  for name in "$@"; do
    grep -qxF "$name" <<<"$names" || fail "$package does not depend on $name: $(field "$deb" Depends)"
  done
}
# lacks_depends PACKAGE DEB PATTERN: no dependency matches the pattern.
lacks_depends() {
  [[ ! $(field "$2" Depends) =~ $3 ]] || fail "$1 depends on '$(field "$2" Depends)'"
}
cxx_runtime=()
if readelf -d "$build_dir/bin/${programs[0]}" | grep -q 'NEEDED.*libstdc++'; then
  cxx_runtime=(libstdc++6)
fi
has_depends tools "$tools" libc6 "${cxx_runtime[@]}"
lacks_depends tools "$tools" 'tablekit|sqlite|libpq|systemd|microhttpd|adduser'
has_depends server "$server" libc6 "${cxx_runtime[@]}" libsqlite3-0 libpq5 libsystemd0 libmicrohttpd12 adduser
lacks_depends server "$server" tablekit
[ "$(field "$dev" Depends)" = "libc6-dev | libc-dev" ] || fail "dev package depends on $(field "$dev" Depends)"
for program in "${programs[@]}"; do
  needed=$(readelf -d "$build_dir/bin/$program" | grep NEEDED || true)
  if [ "$program" = table_server ]; then
    for library in libsqlite3.so libpq.so libsystemd.so; do
      [[ $needed == *$library* ]] || fail "table_server does not load $library: $needed"
    done
  else
    [[ $needed != *libsqlite3* && $needed != *libpq* && $needed != *libsystemd* ]] ||
      fail "$program loads $needed"
  fi
done

# Which file is where; no file may be in two packages.
for package in tools server dev; do
  dpkg-deb -c "${!package}" | awk '{print $6}' | grep -v '/$' | sort >"$scratch/$package.files"
done
expect_file() { grep -qx "./$2" "$scratch/$1.files" || fail "$1 package lacks /$2"; }
for program in "${programs[@]}"; do
  if [ "$program" = table_server ]; then
    expect_file server "usr/bin/$program"
  else
    expect_file tools "usr/bin/$program"
  fi
done
for page in fetch_datum store_datum bump_datum; do
  expect_file tools "usr/share/man/man1/$page.1.gz"
done
for file in usr/share/man/man1/table_server.1.gz lib/systemd/system/tablekit-server.service \
            lib/systemd/system/tablekit-server@.service etc/default/tablekit-server \
            usr/share/doc/tablekit-server/examples/instance.conf; do
  expect_file server "$file"
done
for header in "$source_dir"/lib/*.h; do
  expect_file dev "usr/include/tablekit/$(basename "$header")"
done
for file in libtablekit.a pkgconfig/tablekit.pc cmake/tablekit/tablekitConfig.cmake \
            cmake/tablekit/tablekitConfigVersion.cmake cmake/tablekit/tablekitTargets.cmake; do
  expect_file dev "usr/$libdir/$file"
done
for package in tools:tablekit-tools server:tablekit-server dev:libtablekit-dev; do
  for file in copyright changelog.Debian.gz; do
    expect_file "${package%%:*}" "usr/share/doc/${package#*:}/$file"
  done
done
shared=$(sort "$scratch/tools.files" "$scratch/server.files" "$scratch/dev.files" | uniq -d)
[ -z "$shared" ] || fail "files in two packages: $shared"

# The server's control files: the conffile, and maintainer scripts that dpkg
# can run. Only the server has any.
dpkg-deb -e "$server" "$scratch/control"
[ "$(cat "$scratch/control/conffiles")" = /etc/default/tablekit-server ] ||
  fail "conffiles: $(cat "$scratch/control/conffiles")"
for script in postinst prerm postrm; do
  [ -x "$scratch/control/$script" ] || fail "the server package has no $script"
  sh -n "$scratch/control/$script" || fail "$script is no shell script"
done
for deb in "$tools" "$dev"; do
  [ "$(dpkg-deb --ctrl-tarfile "$deb" | tar -t | sort | tr '\n' ' ')" = "./control ./md5sums " ] ||
    fail "$deb has control files of its own"
done

# lintian, with its informational tags too: no error, no warning, and in a
# hardened build no hardening-no-* tag. Informational tags are allowed, as are
# the tags an unhardened build is bound to give.
lintian -I "$tools" "$server" "$dev" >"$scratch/lintian.out" 2>"$scratch/lintian.err" ||
  { cat "$scratch/lintian.out" "$scratch/lintian.err" >&2; fail "lintian failed"; }
if [ "${TABLEKIT_EXPECT_HARDENED:-0}" != 1 ]; then
  tolerated='hardening-no-'
elif [ "${TABLEKIT_EXPECT_FORTIFIED:-0}" != 1 ]; then
  tolerated='hardening-no-fortify-functions'
else
  tolerated='^$'
fi
faults=$(grep -E '^[EW]: |hardening-no-' "$scratch/lintian.out" | grep -Ev "$tolerated" || true)
[ -z "$faults" ] || fail "lintian: $faults"

# Unpacked, the programs run and the library links.
for deb in "$tools" "$server" "$dev"; do
  dpkg -x "$deb" "$scratch/root"
done
for program in "${programs[@]}"; do
  check_usage "$scratch/root/usr/bin/$program"
done
[ ! -x "$scratch/root/usr/bin/table_server" ] ||
  check_help_and_version "$scratch/root/usr/bin/table_server" "$upstream_version"
# The units, as systemd reads them: systemd-analyze verify, in the unpacked
# tree beside a copy of this machine's own units (those the server's order
# after), finds nothing to say; man finds the page they name.
units=$scratch/root/lib/systemd/system
mkdir -p "$scratch/root/usr/lib/systemd"
cp -a /lib/systemd/system "$scratch/root/usr/lib/systemd/"
for unit in tablekit-server.service tablekit-server@.service; do
  MANPATH=$scratch/root/usr/share/man systemd-analyze verify --root="$scratch/root" "$units/$unit" \
    >"$scratch/verify.out" 2>&1 || { cat "$scratch/verify.out" >&2; fail "systemd-analyze verify $unit"; }
  [ ! -s "$scratch/verify.out" ] || fail "systemd-analyze verify $unit: $(cat "$scratch/verify.out")"
done
# The template runs an instance as the unit runs the server: the same lines
# but for where its options and tables are.
differs='^(Description|EnvironmentFile|ExecStart|StateDirectory)=|^#'
diff <(grep -Ev "$differs" "$units/tablekit-server.service") \
  <(grep -Ev "$differs" "$units/tablekit-server@.service") >&2 || fail "the template's settings differ"
# systemd-analyze security finds every protection the unit asks for in force,
# and rates its exposure no higher than the README says.
systemd-analyze security --offline=yes --root="$scratch/root" "$units/tablekit-server.service" \
  >"$scratch/security.out" 2>&1 || { cat "$scratch/security.out" >&2; fail "systemd-analyze security"; }
for setting in User=/DynamicUser= NoNewPrivileges= ProtectSystem= ProtectHome= PrivateTmp= \
               PrivateDevices= ProtectKernelTunables= ProtectControlGroups= MemoryDenyWriteExecute= \
               RestrictAddressFamilies=~AF_PACKET RestrictAddressFamilies=~AF_NETLINK \
               'RestrictAddressFamilies=~…' SystemCallFilter=~@mount SystemCallFilter=~@module \
               SystemCallFilter=~@reboot SystemCallFilter=~@swap SystemCallFilter=~@raw-io \
               SystemCallFilter=~@debug SystemCallFilter=~@obsolete SystemCallFilter=~@clock; do
  grep -q "^✓ $setting " "$scratch/security.out" ||
    fail "systemd-analyze security: $(grep -F " $setting " "$scratch/security.out" || echo "no $setting")"
done
exposure=$(sed -n 's/^→ Overall exposure level for tablekit-server.service: \([0-9.]*\) .*/\1/p' "$scratch/security.out")
stated=$(sed -n 's/.*rates the unit.s exposure at \([0-9.]*\).*/\1/p' "$source_dir/README.md")
{ [ -n "$exposure" ] && [ -n "$stated" ]; } || fail "exposure '$exposure', README's '$stated'"
awk -v a="$exposure" -v b="$stated" 'BEGIN { exit !(a <= b) }' ||
  fail "systemd-analyze security rates the unit $exposure, above the README's $stated"

# lintian no longer looks for the stack protector; every program has a
# protected buffer somewhere, so each must call the failure handler.
if [ "${TABLEKIT_EXPECT_HARDENED:-0}" = 1 ]; then
  for program in "${programs[@]}"; do
    [[ $(readelf --dyn-syms -W "$scratch/root/usr/bin/$program") == *" __stack_chk_fail@"* ]] ||
      fail "$program is built without the stack protector"
  done
fi

# The licence in both packages is LICENSE's, in the machine-readable format;
# the changelog's latest entry is this very version.
for package in tablekit-tools tablekit-server libtablekit-dev; do
  doc=$scratch/root/usr/share/doc/$package
  grep -qx 'Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/' "$doc/copyright" ||
    fail "$package: copyright is not in the machine-readable format"
  grep -qx 'Copyright: 2026 the tablekit authors' "$doc/copyright" || fail "$package: copyright holder"
  # The licence text is the file's only block of continuation lines.
  sed -n 's/^ //p' "$doc/copyright" | sed 's/^\.$//' >"$scratch/licence.packaged"
  sed -n '/^Permission is hereby granted/,$p' "$source_dir/LICENSE" >"$scratch/licence.source"
  diff "$scratch/licence.source" "$scratch/licence.packaged" >&2 ||
    fail "$package: the licence text differs from LICENSE"
  zcat "$doc/changelog.Debian.gz" >"$scratch/changelog"
  changelog_version=$(dpkg-parsechangelog -l "$scratch/changelog" -S Version)
  [ "$changelog_version" = "$version" ] || fail "$package: changelog is at $changelog_version, not $version"
done

pc_dir=$scratch/root/usr/$libdir/pkgconfig
grep -qx 'prefix=/usr' "$pc_dir/tablekit.pc" || fail "tablekit.pc: prefix is not /usr"
export PKG_CONFIG_SYSROOT_DIR=$scratch/root
check_pc_consumer "$pc_dir" "$cxx" "$cxx_flags" "$link_flags" "$source_dir"

echo "Debian packages: ok"
