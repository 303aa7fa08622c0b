#!/usr/bin/env bash
# Registers the application with the desktop for the current user: its menu entry, the morvane:
# link scheme and the two document types. Pass the built executable (default: build/release).
# Opening a link or a document then starts the application, or hands it to the one running.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
exe="$(realpath "${1:-$here/../build/release/talvora-offline}")"
[ -x "$exe" ] || { echo "install-desktop-entry: no executable at $exe" >&2; exit 1; }

data="${XDG_DATA_HOME:-$HOME/.local/share}"
mkdir -p "$data/applications" "$data/mime/packages"
sed "s|^Exec=talvora-offline |Exec=\"$exe\" |" "$here/talvora-offline.desktop" > "$data/applications/talvora-offline.desktop"
cp "$here/talvora-offline-mime.xml" "$data/mime/packages/talvora-offline.xml"

command -v update-mime-database >/dev/null && update-mime-database "$data/mime"
command -v update-desktop-database >/dev/null && update-desktop-database "$data/applications"
if command -v xdg-mime >/dev/null; then
  xdg-mime default talvora-offline.desktop x-scheme-handler/morvane \
    application/vnd.talvora.project-bundle application/vnd.talvora.morvane-bundle
fi
echo "registered $exe for morvane: links, .talvora and .morvane files"
