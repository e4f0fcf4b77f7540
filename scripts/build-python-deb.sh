#!/bin/sh
# Builds python3-kelno, the pure-Python client (Architecture: all), into dist/
# and checks it with lintian as scripts/build-debs.sh does the others. The
# package's modules go to /usr/lib/python3/dist-packages, with the
# dist-info that lets pip and importlib.metadata see the version; Debian's
# python3 compiles them when the package is installed (postinst), and the
# compiled files go again when it is removed (prerm), as dh_python3 arranges.
set -eu
root="$(cd "$(dirname "$0")/.." && pwd)"
version="$(sed -n 's/^version = "\([0-9.]*\)"/\1/p' "$root/python/pyproject.toml")"
out="$root/dist"
maintainer="Kelno maintainers <maintainers@users.noreply.c-seed-e8bce197.example>"
package=python3-kelno
work="$root/build-package/all/$package"

rm -rf "$work"
site="$work/usr/lib/python3/dist-packages"
mkdir -p "$site/kelno" "$site/kelno-$version.dist-info" "$work/DEBIAN" "$work/usr/share/doc/$package"
cp "$root"/python/src/kelno/*.py "$root/python/src/kelno/py.typed" "$site/kelno/"
cat > "$site/kelno-$version.dist-info/METADATA" <<METADATA
Metadata-Version: 2.1
Name: kelno
Version: $version
Summary: Client of the Kelno message bus, on the wire of the C++ client
Requires-Python: >=3.11
Requires-Dist: pyzmq
METADATA
printf 'debian\n' > "$site/kelno-$version.dist-info/INSTALLER"
cp "$root/packaging/debian/copyright" "$work/usr/share/doc/$package/copyright"
sed "s/@VERSION@/$version/" "$root/packaging/debian/changelog" | gzip -9n > "$work/usr/share/doc/$package/changelog.gz"

cat > "$work/DEBIAN/postinst" <<'SCRIPT'
#!/bin/sh
set -e
if [ "$1" = configure ] && command -v py3compile >/dev/null 2>&1; then
    py3compile -p python3-kelno
fi
SCRIPT
cat > "$work/DEBIAN/prerm" <<'SCRIPT'
#!/bin/sh
set -e
if command -v py3clean >/dev/null 2>&1; then
    py3clean -p python3-kelno
else
    find /usr/lib/python3/dist-packages/kelno -name __pycache__ -type d -exec rm -rf {} + 2>/dev/null || true
fi
SCRIPT
chmod 755 "$work/DEBIAN/postinst" "$work/DEBIAN/prerm"
find "$work" -type d -exec chmod 755 {} +
find "$work/usr" -type f -exec chmod 644 {} +

size="$(du -k -s --exclude=DEBIAN "$work" | cut -f1)"
{
    echo "Package: $package"
    echo "Version: $version"
    echo "Architecture: all"
    echo "Maintainer: $maintainer"
    echo "Installed-Size: $size"
    echo "Depends: python3:any (>= 3.11~), python3-zmq"
    echo "Section: python"
    echo "Priority: optional"
    echo "Description: Kelno message bus: Python client"
    printf '%s\n' "Kelno is a small message bus for Linux machines: applications exchange addressed messages through a node daemon on their machine. This package holds the Python module kelno, a client on the same wire as the C++ client kelnom::Client: kelno.Client (blocking), kelno.aio.Client (asyncio), and python3 -m kelno send and watch for the shell." \
        | fold -s -w 72 | sed 's/ *$//; s/^/ /'
} > "$work/DEBIAN/control"
(cd "$work" && find . -path ./DEBIAN -prune -o -type f -printf '%P\0' | LC_ALL=C sort -z \
    | xargs -0 md5sum > DEBIAN/md5sums)

mkdir -p "$out"
dpkg-deb --root-owner-group -Zxz --build "$work" "$out/${package}_${version}_all.deb" >/dev/null
ls -l "$out/${package}_${version}_all.deb"
lintian --fail-on error,warning --info "$out/${package}_${version}_all.deb"
