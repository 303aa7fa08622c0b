# Sourced by the project's scripts: where the dependency cache lives.
# The folder name carries a hash of the pinned versions, so changing a pin builds a fresh cache
# and never mixes old and new files.
_talvora_root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
_talvora_pins_hash="$(sha256sum "$_talvora_root/scripts/deps.lock" | cut -c1-16)"
export TALVORA_DEPS_DIR="${TALVORA_DEPS_CACHE:-$HOME/.cache/talvora-deps}/$_talvora_pins_hash"
unset _talvora_root _talvora_pins_hash
