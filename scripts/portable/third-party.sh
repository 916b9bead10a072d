#!/bin/sh
# Runs inside the Debian 11 build root: builds the static libraries that the portable
# launcher carries into PREFIX, from Debian's source packages (Debian's patches applied).
#   zlib, nghttp2, OpenSSL 3.5, curl 8
#           trixie's sources: Debian 11's OpenSSL 1.1.1 is out of support, and curl 8
#           fixes HTTP/2 multiplexing faults of 7.x. OpenSSL and curl are configured for
#           what the launcher and tovin-manifest use: TLS 1.2 and 1.3 over HTTP/1.1 and
#           HTTP/2, gzip, proxies with Basic authentication, Ed25519 and SHA-256.
#   GLFW    Debian ships it shared only: bookworm's 3.3 source, X11.
#   ImGui   Debian 11 has no 1.86: bookworm's source, the parts the toolkit uses.
# Every one is compiled hardened, as the launcher's own code is (cmake/Hardening.cmake;
# GCC 10 has no _FORTIFY_SOURCE=3). The builds that need nothing of each other run side
# by side; curl, which needs them all but GLFW and ImGui, comes last.
set -eu
case ${1:-} in
  -h | --help)
    echo "usage: scripts/portable/third-party.sh PREFIX   (inside the Debian 11 build root)"
    echo "Builds static zlib, nghttp2, OpenSSL, curl, GLFW and ImGui for the portable launcher into PREFIX."
    exit 0
    ;;
  "") echo "usage: scripts/portable/third-party.sh PREFIX" >&2; exit 2 ;;
esac
prefix=$1
jobs=${TOVIN_JOBS:-$(nproc)}
work=$(mktemp -d /var/tmp/third-party.XXXXXX)
cd "$work"

hardening="-O2 -fstack-protector-strong -D_FORTIFY_SOURCE=2 -fstack-clash-protection -fcf-protection -fPIC"
export CFLAGS="$hardening" CXXFLAGS="$hardening"
export PKG_CONFIG_PATH="$prefix/lib/pkgconfig"

say() {
  echo "third-party: $*" >&2
}

# step NAME FUNCTION: runs FUNCTION with its output in NAME.log, shown only on failure.
# As a job of its own, so that errexit holds inside it (a function called as a condition
# would run on past a failed command).
step() {
  started=$(date +%s)
  "$2" >"$work/$1.log" 2>&1 &
  if ! wait $!; then
    say "$1 failed:"
    tail -40 "$work/$1.log" >&2
    return 1
  fi
  say "$1 built ($(($(date +%s) - started)) s)"
}

# fetch NAME RELEASE: the source package NAME in the newest version that RELEASE (with its
# security updates) lists and the mirror serves: a mirror may lag behind its own index.
fetch() {
  for version in $(apt-cache madison "$1" | awk -F'|' -v release="$2" '
      $3 ~ (" " release "(-security)?/main Sources") { gsub(/ /, "", $2); print $2 }' |
    sort -Vru); do
    if apt-get source -qq "$1=$version" >/dev/null 2>>"$work/fetch.log"; then
      say "$1 $version"
      return 0
    fi
  done
  say "no source of $1 in $2 could be fetched:"
  cat "$work/fetch.log" >&2
  return 1
}

say "fetching the source packages"
for package in openssl curl nghttp2 zlib; do fetch $package trixie; done
for package in glfw3 imgui; do fetch $package bookworm; done
# Debian's patches may touch the autotools inputs; the shipped scripts serve as they are,
# so that make does not ask for autoconf and automake again.
find "$work" -type f -exec touch -d @1700000000 {} +

build_zlib() {
  cd "$work"/zlib-1.*/
  ./configure --static --prefix="$prefix" --libdir="$prefix/lib"
  make -j"$jobs" libz.a
  make install
}

# nghttp2's source package has no configure script; its CMake build needs no autotools.
build_nghttp2() {
  cd "$work"/nghttp2-1.*/
  cmake -S . -B build -DCMAKE_BUILD_TYPE=Release -DCMAKE_C_FLAGS_RELEASE= \
    -DCMAKE_INSTALL_PREFIX="$prefix" -DCMAKE_INSTALL_LIBDIR=lib \
    -DCMAKE_POSITION_INDEPENDENT_CODE=ON -DENABLE_LIB_ONLY=ON -DBUILD_SHARED_LIBS=OFF \
    -DBUILD_STATIC_LIBS=ON -DBUILD_TESTING=OFF -DENABLE_DOC=OFF
  cmake --build build -j"$jobs"
  cmake --install build
}

# OpenSSL: what TLS 1.2 and 1.3 and the launcher's own signatures need, nothing of the
# rest (old protocols and ciphers, engines, modules, QUIC, CMS, CMP...). No configuration
# file is read at start, and the default certificate paths lie in a folder that no
# system has: the launcher hands curl the trust store.
build_openssl() {
  cd "$work"/openssl-3.*/
  ./Configure linux-x86_64 --prefix="$prefix" --libdir=lib \
    --openssldir=/nonexistent/tovin-openssl \
    no-shared no-tests no-docs no-apps no-legacy no-engine no-comp no-dso no-module \
    no-autoload-config no-ssl3 no-tls1 no-tls1_1 no-dtls no-srtp no-sctp no-ssl-trace \
    no-quic no-http no-cmp no-cms no-ts no-ct no-ocsp no-srp no-rfc3779 no-ec2m \
    no-idea no-rc2 no-rc4 no-rc5 no-md2 no-md4 no-mdc2 no-whirlpool no-seed no-camellia \
    no-aria no-bf no-cast no-des no-dsa no-sm2 no-sm3 no-sm4 no-gost no-siphash \
    no-scrypt no-argon2 no-slh-dsa no-ocb
  make -j"$jobs" build_libs
  make install_dev
}

build_glfw() {
  cd "$work"/glfw3-3.3.*/
  cmake -S . -B build -DCMAKE_BUILD_TYPE=Release -DCMAKE_C_FLAGS_RELEASE= \
    -DCMAKE_INSTALL_PREFIX="$prefix" -DCMAKE_POSITION_INDEPENDENT_CODE=ON \
    -DBUILD_SHARED_LIBS=OFF -DGLFW_USE_WAYLAND=OFF \
    -DGLFW_BUILD_EXAMPLES=OFF -DGLFW_BUILD_TESTS=OFF -DGLFW_BUILD_DOCS=OFF
  cmake --build build -j"$jobs"
  cmake --install build
}

# ImGui as Debian builds it (stb's own rect pack and TrueType, from libstb), with only
# the FreeType builder and the OpenGL 2 back end.
build_imgui() {
  cd "$work"/imgui-1.86*/
  flags="$hardening -I. $(pkg-config --cflags freetype2)
    -DIMGUI_DISABLE_STB_RECT_PACK_IMPLEMENTATION -DIMGUI_STB_RECT_PACK_FILENAME=<stb/stb_rect_pack.h>
    -DIMGUI_DISABLE_STB_TRUETYPE_IMPLEMENTATION -DIMGUI_STB_TRUETYPE_FILENAME=<stb/stb_truetype.h>"
  for f in imgui.cpp imgui_draw.cpp imgui_tables.cpp imgui_widgets.cpp \
    misc/freetype/imgui_freetype.cpp backends/imgui_impl_opengl2.cpp; do
    # shellcheck disable=SC2086
    g++ $flags -c "$f" -o "$(basename "$f" .cpp).o"
  done
  ar rcs libimgui.a ./*.o
  install -d "$prefix/lib" "$prefix/include/imgui/backends"
  install -m 0644 libimgui.a "$prefix/lib/"
  install -m 0644 ./*.h misc/freetype/imgui_freetype.h "$prefix/include/imgui/"
  install -m 0644 backends/imgui_impl_opengl2.h "$prefix/include/imgui/backends/"
}

# curl: HTTPS, HTTP/2, gzip and proxies. No CA bundle, folder or fallback of its own,
# and no OpenSSL configuration file read at start: the launcher hands it the trust
# store, and on a player's machine the build root's paths mean nothing. Only the
# library: neither the curl tool nor its documents.
build_curl() {
  cd "$work"/curl-8.*/
  LIBS="-ldl -pthread" ./configure --prefix="$prefix" --libdir="$prefix/lib" \
    --disable-shared --enable-static --with-pic --disable-dependency-tracking \
    --with-openssl="$prefix" --with-nghttp2="$prefix" --with-zlib="$prefix" \
    --without-ca-bundle --without-ca-path --without-ca-fallback \
    --disable-openssl-auto-load-config \
    --enable-http --enable-proxy --enable-ipv6 --enable-threaded-resolver \
    --disable-ftp --disable-file --disable-ldap --disable-ldaps --disable-rtsp --disable-dict \
    --disable-telnet --disable-tftp --disable-pop3 --disable-imap --disable-smb --disable-smtp \
    --disable-gopher --disable-mqtt --disable-manual --disable-docs --disable-ntlm \
    --disable-kerberos-auth --disable-negotiate-auth --disable-aws --disable-websockets \
    --without-libpsl --without-brotli --without-zstd --without-libidn2 --without-librtmp \
    --without-libssh2 --without-libssh --without-gssapi --without-nghttp3 --without-ngtcp2
  make -j"$jobs" -C lib
  make -C lib install
  make -C include install
  make install-pkgconfigDATA
}

# OpenSSL is the long one: it takes the cores it is given while the small ones share
# them beside it.
say "building zlib, nghttp2, OpenSSL, GLFW and ImGui"
step OpenSSL build_openssl &
openssl=$!
small=0
{ step zlib build_zlib && step nghttp2 build_nghttp2 && step GLFW build_glfw &&
  step ImGui build_imgui; } || small=1
wait "$openssl" || exit 1
[ "$small" = 0 ] || exit 1
say "building curl"
step curl build_curl

cd /
rm -rf "$work"
