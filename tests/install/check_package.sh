#!/usr/bin/env bash
# Builds the Debian packages with cpack from the build tree into a scratch
# directory and checks them: names, versions, maintainer, architecture and
# dependencies, which package holds which file, the licence and changelog
# each carries, that lintian finds nothing to warn about, and, unpacked with
# dpkg -x, that the programs run and the packaged library links a consumer.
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
require_tools cpack dpkg-deb dpkg-architecture dpkg-parsechangelog pkg-config lintian readelf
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
dev=$scratch/debs/libtablekit-dev_${version}_${arch}.deb
{ [ -f "$tools" ] && [ -f "$dev" ]; } || fail "cpack made $(ls "$scratch/debs")"

field() { dpkg-deb -f "$1" "$2"; }
[ "$(field "$tools" Package)" = tablekit-tools ] || fail "tools package name"
[ "$(field "$dev" Package)" = libtablekit-dev ] || fail "dev package name"
for deb in "$tools" "$dev"; do
  [ "$(field "$deb" Version)" = "$version" ] || fail "$deb: version $(field "$deb" Version)"
  [ "$(field "$deb" Architecture)" = "$arch" ] || fail "$deb: architecture"
  [ "$(field "$deb" Maintainer)" = "tablekit maintainers <maintainers@tablekit.example>" ] ||
    fail "$deb: maintainer $(field "$deb" Maintainer)"
  # A synopsis, then an extended description indented by exactly one space.
  [ "$(field "$deb" Description | wc -l)" -gt 1 ] || fail "$deb: no long description"
  ! field "$deb" Description | tail -n +2 | grep -qv '^ [^ ]' || fail "$deb: description layout"
done
{ [ "$(field "$tools" Section)" = net ] && [ "$(field "$dev" Section)" = libdevel ]; } ||
  fail "sections $(field "$tools" Section) / $(field "$dev" Section)"

# The programs hold the library statically: they need the C runtime, the C++
# runtime unless they carry it (TABLEKIT_STATIC_CXX_RUNTIME), and nothing of
# this project.
depends=$(field "$tools" Depends)
[[ $depends == *libc6* ]] || fail "tools depend on '$depends'"
if readelf -d "$build_dir/bin/${programs[0]}" | grep -q 'NEEDED.*libstdc++'; then
  [[ $depends == *libstdc++6* ]] || fail "tools depend on '$depends'"
fi
[[ $depends != *tablekit* ]] || fail "tools depend on a tablekit package: $depends"
# libpq is table_server's alone: the clients load no library of a store.
for program in "${programs[@]}"; do
  needed=$(readelf -d "$build_dir/bin/$program" | grep NEEDED || true)
  if [ "$program" = table_server ]; then
    [[ $needed == *libpq.so* ]] || fail "table_server does not link libpq"
    [[ $depends == *libpq5* ]] || fail "tools depend on '$depends', without libpq5"
  elif [[ $needed == *libpq* || $needed == *libsqlite* ]]; then
    fail "$program links a store's library: $needed"
  fi
done
[ -z "$(field "$dev" Depends)" ] || fail "dev package depends on $(field "$dev" Depends)"

# Which file is where; no file may be in both packages.
dpkg-deb -c "$tools" | awk '{print $6}' | grep -v '/$' | sort >"$scratch/tools.files"
dpkg-deb -c "$dev" | awk '{print $6}' | grep -v '/$' | sort >"$scratch/dev.files"
expect_file() { grep -qx "./usr/$2" "$scratch/$1.files" || fail "$1 package lacks /usr/$2"; }
for program in "${programs[@]}"; do
  expect_file tools "bin/$program"
done
for page in fetch_datum store_datum bump_datum table_server; do
  expect_file tools "share/man/man1/$page.1.gz"
done
for header in "$source_dir"/lib/*.h; do
  expect_file dev "include/tablekit/$(basename "$header")"
done
for file in libtablekit.a pkgconfig/tablekit.pc cmake/tablekit/tablekitConfig.cmake \
            cmake/tablekit/tablekitConfigVersion.cmake cmake/tablekit/tablekitTargets.cmake; do
  expect_file dev "$libdir/$file"
done
for package in tools:tablekit-tools dev:libtablekit-dev; do
  for file in copyright changelog.Debian.gz; do
    expect_file "${package%%:*}" "share/doc/${package#*:}/$file"
  done
done
shared=$(comm -12 "$scratch/tools.files" "$scratch/dev.files")
[ -z "$shared" ] || fail "files in both packages: $shared"

# lintian, with its informational tags too: no error, no warning, and in a
# hardened build no hardening-no-* tag. Informational tags are allowed, as are
# the tags an unhardened build is bound to give.
lintian -I "$tools" "$dev" >"$scratch/lintian.out" 2>"$scratch/lintian.err" ||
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
dpkg -x "$tools" "$scratch/root"
dpkg -x "$dev" "$scratch/root"
for program in "${programs[@]}"; do
  check_usage "$scratch/root/usr/bin/$program"
done
[ ! -x "$scratch/root/usr/bin/table_server" ] ||
  check_help_and_version "$scratch/root/usr/bin/table_server" "$upstream_version"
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
for package in tablekit-tools libtablekit-dev; do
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
