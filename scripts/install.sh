#!/usr/bin/env bash
# Installs a built server for running as a service:
#   PREFIX/bin/orvalis                       the executable
#   PREFIX/lib/systemd/system/orvalis.service the unit, with these paths written in
#   WORKDIR/{migrations,templates,frontend,fonts}  what the server reads from its working
#                                            directory (replaced on every install)
#   WORKDIR/{config,data,logs}               created when missing, never overwritten
# When run as root and the system user "orvalis" exists, WORKDIR is given to it.
#
#   scripts/install.sh [--build DIR] PREFIX [WORKDIR]   (DIR: build-release; WORKDIR: /var/lib/orvalis)
set -euo pipefail

cd "$(dirname "${BASH_SOURCE[0]}")/.."
build=build-release
if [[ "${1:-}" == "--build" ]]; then
  build=$2
  shift 2
fi
if (($# < 1 || $# > 2)); then
  echo "usage: scripts/install.sh [--build DIR] PREFIX [WORKDIR]" >&2
  exit 2
fi
prefix=$(realpath -m "$1")
workdir=$(realpath -m "${2:-/var/lib/orvalis}")
[[ -x "$build/orvalis" ]] || { echo "install: $build/orvalis is not built" >&2; exit 1; }

install -d "$prefix/bin" "$prefix/lib/systemd/system" "$workdir"
install -m 0755 "$build/orvalis" "$prefix/bin/orvalis"

# What a new version brings is replaced whole, so a removed migration or page does not linger.
for dir in migrations templates; do
  rm -rf "$workdir/$dir"
  cp -r "$dir" "$workdir/$dir"
done
rm -rf "$workdir/frontend"
mkdir -p "$workdir/frontend/dist"
cp -r frontend/dist/. "$workdir/frontend/dist/"
rm -f "$workdir/frontend/dist/.gitkeep"
# The initials pictures of new accounts are drawn with this font.
mkdir -p "$workdir/fonts"
ln -sfn /usr/share/fonts/truetype/dejavu/DejaVuSans.ttf "$workdir/fonts/DejaVuSans.ttf"

install -d -m 0700 "$workdir/config" "$workdir/data" "$workdir/logs"

sed -e "s|^WorkingDirectory=.*|WorkingDirectory=$workdir|" \
    -e "s|^ExecStart=/usr/local/bin/orvalis|ExecStart=$prefix/bin/orvalis|" \
    -e "s|^ReadWritePaths=/var/lib/orvalis|ReadWritePaths=$workdir|" \
    deploy/orvalis.service > "$prefix/lib/systemd/system/orvalis.service"
chmod 0644 "$prefix/lib/systemd/system/orvalis.service"

if [[ $(id -u) -eq 0 ]] && getent passwd orvalis >/dev/null; then
  chown -R orvalis:orvalis "$workdir"
fi
echo "installed $prefix/bin/orvalis, $prefix/lib/systemd/system/orvalis.service and $workdir"
