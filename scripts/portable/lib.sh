#!/usr/bin/env bash
# Shared by scripts/package and the portable test: Debian 11 roots made with debootstrap,
# kept under a cache folder outside the clone, each named by a digest of the files that
# made it, so that a change to those files makes a new one and an unchanged one is reused.
# Sourced; needs root (debootstrap, chroot, mount namespaces).

# Run rather than sourced: it does nothing on its own, and says what runs it.
if ! (return 0 2>/dev/null); then
  usage='usage: scripts/portable/lib.sh is sourced, not run: scripts/package, scripts/portable/roots
and the portable tests source it for the Debian 11 roots they share. Run scripts/portable/roots
to make the roots.'
  case ${1:-} in
    -h | --help) echo "$usage"; exit 0 ;;
    *) echo "$usage" >&2; exit 2 ;;
  esac
fi

tovin_cache=${TOVIN_CACHE:-/var/cache/tovin}
tovin_portable_dir=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
tovin_debian_mirror=${TOVIN_DEBIAN_MIRROR:-http://deb.debian.org/debian}
tovin_debian_security=${TOVIN_DEBIAN_SECURITY:-http://deb.debian.org/debian-security}

# A digest of the words given: the recipe that makes a root, as text.
tovin_key() {
  printf '%s\n' "$@" | sha256sum | cut -c1-16
}

# tovin_in_root ROOT COMMAND...: runs COMMAND in ROOT with /proc mounted, a clean
# environment and the mounts of TOVIN_BIND ("outside:inside" pairs, one a line) in a
# mount namespace of its own, so nothing stays mounted once it ends.
tovin_in_root() {
  local root=$1
  shift
  unshare --mount --propagation private -- /bin/bash -c '
    set -e
    root=$1; shift
    mount -t proc proc "$root/proc"
    [ ! -d "$root/dev/pts" ] || mount -t devpts -o newinstance,ptmxmode=0666 devpts "$root/dev/pts"
    while IFS=: read -r from to; do
      [ -n "$from" ] || continue
      mkdir -p "$root$to"
      mount --bind "$from" "$root$to"
    done <<<"${TOVIN_BIND:-}"
    exec chroot "$root" /usr/bin/env -i PATH=/usr/local/bin:/usr/bin:/bin:/usr/sbin:/sbin \
      HOME=/root LANG=C.UTF-8 DEBIAN_FRONTEND=noninteractive "$@"' tovin-in-root "$root" "$@"
}

# tovin_check_private_mounts: says why the roots cannot be used here, before anything slow,
# where unshare cannot make the mounts of tovin_in_root private.
tovin_check_private_mounts() {
  unshare --mount --propagation private true 2>/dev/null && return 0
  if ! mountpoint -q /; then
    echo "${0##*/}: cannot run the Debian 11 roots here: '/' is not a mount point (a chroot of a plain folder?), so unshare cannot keep their mounts private (\"cannot change root filesystem propagation\"). Enter the chroot through a mount point: on the host, mount --bind DIR DIR before chroot DIR." >&2
  else
    echo "${0##*/}: cannot run the Debian 11 roots here: unshare --mount fails (a container without CAP_SYS_ADMIN?):" >&2
    unshare --mount --propagation private true
  fi
  return 1
}

# tovin_lock WHY: takes the lock open on descriptor 9, saying what it waits for when
# another run holds it.
tovin_lock() {
  flock -n 9 && return 0
  echo "Waiting for another run $1" >&2
  flock 9
}

# tovin_remove_kept NAME: removes every kept NAME folder and its log, under NAME's lock,
# which the caller holds.
tovin_remove_kept() {
  local old
  for old in "$tovin_cache/$1"-*; do
    [ -e "$old" ] || continue
    echo "Removing $old" >&2
    rm -rf --one-file-system "$old"
  done
}

# tovin_drop NAME: removes the kept NAME folders, so that the next tovin_ensure makes them
# anew from the newest packages and sources.
tovin_drop() {
  local name=$1
  mkdir -p "$tovin_cache"
  (
    tovin_lock "that is making $name under $tovin_cache" || exit 1
    tovin_remove_kept "$name"
  ) 9>"$tovin_cache/.$name.lock"
}

# tovin_ensure NAME KEY MAKER: the folder $tovin_cache/NAME-KEY, made by `MAKER DIR` into a
# scratch folder when it is missing (other NAME-* folders, made by older recipes, are
# removed). Prints the folder. Safe against a second run at the same time.
tovin_ensure() {
  local name=$1 key=$2 maker=$3
  local dir=$tovin_cache/$name-$key
  mkdir -p "$tovin_cache"
  # The maker runs in a shell of its own: there errexit holds in every step, while here
  # it is off inside the `||` below.
  (
    tovin_lock "that is making $name under $tovin_cache" || exit 1
    [ -d "$dir" ] && exit 0
    tovin_remove_kept "$name"
    echo "Making $dir (once; kept for later runs)" >&2
    # What apt says that is handled (a mirror's 404 the maker retries past, debconf's
    # notes on a system without apt-utils) goes only to the output's log, which is shown
    # when the maker fails.
    local out=$tovin_cache/.$name.out
    rm -f "$out.failed"
    {
      bash -euo pipefail -c 'source "$0"; "$1" "$2"' "$tovin_portable_dir/lib.sh" \
        "$maker" "$dir.partial" 2>&1 || echo failed >"$out.failed"
    } | tee "$out" | {
      grep --line-buffered -Ev '^(debconf: |E: Failed to fetch |E: Unable to fetch some archives)' >&2 ||
        true
    }
    if [ -e "$out.failed" ]; then
      echo "Making $dir failed; the last of its output ($out):" >&2
      tail -20 "$out" >&2
      exit 1
    fi
    mv "$dir.partial" "$dir" || exit 1
    mv "$dir.partial.log" "$dir.log" 2>/dev/null || true
  ) 9>"$tovin_cache/.$name.lock" || return 1
  echo "$dir"
}

tovin_debootstrap() {
  local dir=$1
  shift
  mkdir -p "$tovin_cache/debs"
  debootstrap --variant=minbase --cache-dir="$tovin_cache/debs" "$@" bullseye "$dir" \
    "$tovin_debian_mirror" >"$dir.log" 2>&1 || {
    tail -20 "$dir.log" >&2
    return 1
  }
}

# The build root: Debian 11 with its compiler and the development packages, plus the
# third-party static libraries under /opt/tovin.
tovin_build_root_packages=(
  build-essential cmake pkg-config dpkg-dev ca-certificates xz-utils
  libstb-dev libzstd-dev
  libfreetype-dev libfontconfig-dev libgl-dev libx11-dev
  libxrandr-dev libxinerama-dev libxcursor-dev libxi-dev libxext-dev
)

tovin_make_build_root() {
  local dir=$1
  rm -rf --one-file-system "$dir"
  echo "Debian 11 build root: debootstrap" >&2
  tovin_debootstrap "$dir"
  cat >"$dir/etc/apt/sources.list" <<SOURCES
deb $tovin_debian_mirror bullseye main
deb $tovin_debian_security bullseye-security main
deb-src $tovin_debian_mirror bookworm main
deb-src $tovin_debian_mirror trixie main
deb-src $tovin_debian_security trixie-security main
SOURCES
  echo "Debian 11 build root: the compiler and development packages" >&2
  tovin_in_root "$dir" apt-get update -qq
  # A mirror may lack a security update's file; the release's own version serves then.
  local p
  tovin_in_root "$dir" apt-get install -y -qq --no-install-recommends \
    "${tovin_build_root_packages[@]}" >/dev/null ||
    for p in "${tovin_build_root_packages[@]}"; do
      tovin_in_root "$dir" apt-get install -y -qq --no-install-recommends "$p" >/dev/null ||
        tovin_in_root "$dir" apt-get install -y -qq --no-install-recommends "$p/bullseye" \
          >/dev/null || return 1
    done
  cp "$tovin_portable_dir/third-party.sh" "$dir/tmp/third-party.sh"
  tovin_in_root "$dir" sh /tmp/third-party.sh /opt/tovin
  rm -f "$dir/tmp/third-party.sh"
  tovin_in_root "$dir" apt-get clean
}

tovin_build_root() {
  tovin_ensure bullseye-build \
    "$(tovin_key "$(declare -f tovin_debootstrap tovin_make_build_root)" \
      "${tovin_build_root_packages[*]}" "$tovin_debian_mirror" "$tovin_debian_security" \
      "$(cat "$tovin_portable_dir/third-party.sh")")" \
    tovin_make_build_root
}

# The player's machine at its barest: Debian 11 minbase with only what a desktop has for
# the launcher (Xlib, OpenGL, fontconfig, FreeType, a font), and no trust store: the
# tests mount one where they want it.
tovin_run_root_packages=libx11-6,libgl1,libgl1-mesa-dri,libfontconfig1,libfreetype6,fonts-dejavu-core

tovin_make_run_root() {
  local dir=$1
  rm -rf --one-file-system "$dir"
  tovin_debootstrap "$dir" --include="$tovin_run_root_packages"
  mkdir -p "$dir/etc/ssl" "$dir/etc/pki" "$dir/usr/lib/ssl"
  tovin_in_root "$dir" apt-get clean
}

tovin_run_root() {
  tovin_ensure bullseye-run \
    "$(tovin_key "$(declare -f tovin_debootstrap tovin_make_run_root)" \
      "$tovin_run_root_packages" "$tovin_debian_mirror")" \
    tovin_make_run_root
}

# The same machine without OpenGL and fontconfig, as a server or a bare container has it:
# hard links to the run root's files, with those packages purged (dpkg replaces the files
# it changes, so the run root keeps its own).
tovin_make_run_root_without_gl() {
  local dir=$1 from
  from=$(tovin_run_root)
  rm -rf --one-file-system "$dir"
  cp -al "$from" "$dir"
  tovin_in_root "$dir" dpkg --purge --force-depends \
    libgl1 libglx0 libglx-mesa0 libgl1-mesa-dri libfontconfig1 >"$dir.log" 2>&1 || {
    tail -20 "$dir.log" >&2
    return 1
  }
  tovin_in_root "$dir" ldconfig
}

tovin_run_root_without_gl() {
  local from
  from=$(tovin_run_root) || return 1
  tovin_ensure bullseye-nogl \
    "$(tovin_key "$(declare -f tovin_make_run_root_without_gl)" "$from")" \
    tovin_make_run_root_without_gl
}
