#!/bin/sh
# Runs inside the Debian 11 build root: builds the static libraries that Debian 11 does
# not ship, or ships only in a form the launcher cannot carry, into PREFIX.
#   curl    Debian 11's 7.74 lacks options the HTTPS client sets (CA blobs, protocol
#           lists), and its libcurl.a drags in Kerberos and LDAP: bookworm's source,
#           configured for HTTPS, HTTP/2, gzip and proxies, on Debian 11's OpenSSL 1.1.1,
#           nghttp2 and zlib.
#   GLFW    Debian ships it shared only: bookworm's 3.3 source, X11.
#   ImGui   Debian 11 has no 1.86: bookworm's source, the parts the toolkit uses.
set -eu
case ${1:-} in
  -h | --help)
    echo "usage: scripts/portable/third-party.sh PREFIX   (inside the Debian 11 build root)"
    echo "Builds static curl, GLFW and ImGui for the portable launcher into PREFIX."
    exit 0
    ;;
  "") echo "usage: scripts/portable/third-party.sh PREFIX" >&2; exit 2 ;;
esac
prefix=$1
jobs=${TOVIN_JOBS:-2}
work=$(mktemp -d /var/tmp/third-party.XXXXXX)
cd "$work"

# Source packages, Debian's patches applied.
apt-get source -qq curl/bookworm glfw3/bookworm imgui/bookworm >/dev/null

# curl: no CA bundle, folder or fallback of its own, and no OpenSSL configuration file
# read at start: the launcher hands it the trust store, and on a player's machine the
# build root's paths mean nothing.
cd "$work"/curl-7.*/
./configure -q --prefix="$prefix" --disable-shared --enable-static --with-pic \
  --with-openssl --with-nghttp2 --with-zlib \
  --without-ca-bundle --without-ca-path --without-ca-fallback \
  --disable-openssl-auto-load-config \
  --enable-http --enable-proxy --enable-ipv6 --enable-threaded-resolver \
  --disable-ftp --disable-file --disable-ldap --disable-ldaps --disable-rtsp --disable-dict \
  --disable-telnet --disable-tftp --disable-pop3 --disable-imap --disable-smb --disable-smtp \
  --disable-gopher --disable-mqtt --disable-manual \
  --without-libpsl --without-brotli --without-zstd --without-libidn2 --without-librtmp \
  --without-libssh2 --without-libssh --without-gssapi --without-nghttp3 --without-ngtcp2 \
  --without-hyper >/dev/null
make -s -j"$jobs" -C lib >/dev/null
make -s -C lib install >/dev/null
make -s -C include install >/dev/null
make -s install-pkgconfigDATA >/dev/null

cd "$work"/glfw3-3.3.*/
cmake -S . -B build -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX="$prefix" \
  -DCMAKE_POSITION_INDEPENDENT_CODE=ON -DBUILD_SHARED_LIBS=OFF -DGLFW_USE_WAYLAND=OFF \
  -DGLFW_BUILD_EXAMPLES=OFF -DGLFW_BUILD_TESTS=OFF -DGLFW_BUILD_DOCS=OFF >/dev/null
cmake --build build -j"$jobs" >/dev/null
cmake --install build >/dev/null

# ImGui as Debian builds it (stb's own rect pack and TrueType, from libstb), with only
# the FreeType builder and the OpenGL 2 back end.
cd "$work"/imgui-1.86*/
flags="-O2 -fPIC -I. $(pkg-config --cflags freetype2)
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

cd /
rm -rf "$work"
