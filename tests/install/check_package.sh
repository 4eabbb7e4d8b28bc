#!/usr/bin/env bash
# Builds the Debian packages with cpack from the build tree into a scratch
# directory and checks them: names, versions, architecture and dependencies,
# which package holds which file, and, unpacked with dpkg -x, that the
# programs run and the packaged library links a consumer.
#
# Usage: check_package.sh BUILD_DIR SOURCE_DIR CXX CXX_FLAGS LINK_FLAGS PROGRAM...
set -euo pipefail

build_dir=$1 source_dir=$2 cxx=$3 cxx_flags=$4 link_flags=$5
shift 5
programs=("$@")

# shellcheck source=common.sh
. "$(dirname "$0")/common.sh"
require_tools cpack dpkg-deb pkg-config
scratch=$(mktemp -d "${TMPDIR:-/tmp}/tablekit-package.XXXXXX")
trap 'rm -rf "$scratch"' EXIT

cpack -G DEB --config "$build_dir/CPackConfig.cmake" -B "$scratch/debs" >"$scratch/cpack.log" 2>&1 ||
  { cat "$scratch/cpack.log" >&2; fail "cpack -G DEB"; }

version=$(sed -n 's/^project(tablekit VERSION \([0-9.]*\).*/\1/p' "$source_dir/CMakeLists.txt")-1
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
  [ -n "$(field "$deb" Maintainer)" ] || fail "$deb: no maintainer"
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
for file in lib/libtablekit.a lib/pkgconfig/tablekit.pc lib/cmake/tablekit/tablekitConfig.cmake \
            lib/cmake/tablekit/tablekitConfigVersion.cmake lib/cmake/tablekit/tablekitTargets.cmake; do
  expect_file dev "$file"
done
shared=$(comm -12 "$scratch/tools.files" "$scratch/dev.files")
[ -z "$shared" ] || fail "files in both packages: $shared"

# Unpacked, the programs run and the library links.
dpkg -x "$tools" "$scratch/root"
dpkg -x "$dev" "$scratch/root"
for program in "${programs[@]}"; do
  check_usage "$scratch/root/usr/bin/$program"
done
grep -qx 'prefix=/usr' "$scratch/root/usr/lib/pkgconfig/tablekit.pc" || fail "tablekit.pc: prefix is not /usr"
export PKG_CONFIG_SYSROOT_DIR=$scratch/root
check_pc_consumer "$scratch/root/usr/lib/pkgconfig" "$cxx" "$cxx_flags" "$link_flags" "$source_dir"

echo "Debian packages: ok"
