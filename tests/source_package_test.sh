#!/bin/sh
# Builds the Debian source package from a copy of the working tree as it
# stands, build trees and all, with the debris of a package build planted in
# the copy too, and holds the tarball to the files git tracks: nothing built
# in, no source left out. Works in a directory of its own, removed at the end.
# Usage: source_package_test.sh [SOURCE_DIR]
set -eu
src=$(cd "${1:-.}" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

git -C "$src" ls-files | sort > "$work/tracked"
cp -a "$src/." "$work/hztools"
cd "$work/hztools"
mkdir -p build/CMakeFiles build-clang obj-x86_64-linux-gnu \
    debian/.debhelper debian/hztools/usr/bin debian/tmp
touch build/CMakeCache.txt build-clang/CMakeCache.txt obj-x86_64-linux-gnu/Makefile \
    debian/.debhelper/log debian/hztools/usr/bin/tildepack debian/tmp/x debian/files \
    debian/hztools.substvars debian/hztools.debhelper.log debian/hztools.postrm.debhelper \
    debian/debhelper-build-stamp
cd "$work"
dpkg-source --build hztools >/dev/null

tar -tf hztools_*.tar.* | sed -n 's|^hztools/||; /^$/d; /\/$/d; p' | sort > packed
# dpkg-source leaves version control's own files out by itself.
grep -v '^\.git' tracked > wanted || true
status=0
if comm -23 packed tracked | grep .; then
    echo "^ in the source package, but not sources" >&2
    status=1
fi
if comm -13 packed wanted | grep .; then
    echo "^ sources left out of the source package" >&2
    status=1
fi
if command -v lintian >/dev/null; then
    lintian --fail-on error,warning hztools_*.dsc || status=1
fi
[ "$status" = 0 ] && echo "source package: the tracked files and nothing else"
exit "$status"
