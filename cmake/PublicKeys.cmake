# The Ed25519 public keys that a manifest's signature must verify with are fixed at build
# time, like the server address: each executable that fetches the manifest links one small
# library that defines them, with the product name a signed statement must name and the
# time the manifest and its signature may take. An empty list builds a launcher that never
# asks for a signature. The same library holds, for a launcher built as a client of The
# Update Framework instead, the root metadata it starts from.
include("${CMAKE_CURRENT_LIST_DIR}/TufRoot.cmake")

# Each file holds one public key in PEM, as `openssl pkey -pubout` writes it. An Ed25519
# key is 44 bytes of DER whose first 12 are always the same, so its base64 text is 60
# characters starting "MCowBQYDK2VwAyEA"; that settles the key type without OpenSSL here.
function(tovin_public_key_text out file)
  get_filename_component(path "${file}" ABSOLUTE)
  string(CONCAT make_one "make a key pair with 'tovin-manifest keygen DIR', or with "
         "'openssl genpkey -algorithm ed25519 -out private.pem' and "
         "'openssl pkey -in private.pem -pubout -out public.pem'")
  if(NOT EXISTS "${path}" OR IS_DIRECTORY "${path}")
    message(FATAL_ERROR "UPDATE_PUBLIC_KEY: no file '${path}' (${make_one})")
  endif()
  file(READ "${path}" text)
  if(text MATCHES "-----BEGIN [A-Z0-9 ]*PRIVATE KEY-----")
    message(FATAL_ERROR
      "UPDATE_PUBLIC_KEY: '${path}' is a private key. Give its public key "
      "('openssl pkey -in ${file} -pubout') and keep the private key on the machine that signs.")
  endif()
  string(REGEX MATCHALL "-----BEGIN PUBLIC KEY-----[^-]*-----END PUBLIC KEY-----" blocks "${text}")
  list(LENGTH blocks count)
  if(count EQUAL 0)
    message(FATAL_ERROR
      "UPDATE_PUBLIC_KEY: '${path}' holds no PEM public key (a '-----BEGIN PUBLIC KEY-----' "
      "block) (${make_one})")
  elseif(count GREATER 1)
    message(FATAL_ERROR
      "UPDATE_PUBLIC_KEY: '${path}' holds ${count} public keys; give one file for each key, "
      "separated by ';'")
  endif()
  string(REGEX REPLACE "-----(BEGIN|END) PUBLIC KEY-----" "" body "${blocks}")
  string(REGEX REPLACE "[ \t\r\n]" "" body "${body}")
  string(LENGTH "${body}" length)
  # 32 bytes of key after the prefix: the last character before '=' carries 4 bits of it
  # and 2 zero bits.
  if(NOT length EQUAL 60 OR NOT body MATCHES "^MCowBQYDK2VwAyEA[A-Za-z0-9+/]+[AEIMQUYcgkosw048]=$")
    message(FATAL_ERROR
      "UPDATE_PUBLIC_KEY: '${path}' is not an Ed25519 public key; only Ed25519 keys are "
      "accepted (${make_one})")
  endif()
  set(${out} "-----BEGIN PUBLIC KEY-----\\n${body}\\n-----END PUBLIC KEY-----\\n" PARENT_SCOPE)
endfunction()

# A product name as a signed statement holds it: letters, digits, '.', '_' and '-'.
function(tovin_check_product product)
  string(LENGTH "${product}" length)
  if(NOT product STREQUAL "" AND (NOT product MATCHES "^[A-Za-z0-9._-]+$" OR length GREATER 255
                                  OR product STREQUAL "." OR product STREQUAL ".."))
    message(FATAL_ERROR
      "UPDATE_PRODUCT: '${product}' is refused: a product name is 1 to 255 ASCII letters, "
      "digits, '.', '_' and '-' (for example mygame or mygame-linux), the name given to "
      "'tovin-manifest sign --product'")
  endif()
endfunction()

# tovin_public_keys(TARGET FILES [PRODUCT NAME] [MANIFEST_DEADLINE_MS MS] [TUF_ROOT FILE]):
# only tests shorten the deadline. With TUF_ROOT, FILES is empty: the launcher is a client
# of The Update Framework that starts from that root (cmake/TufRoot.cmake), with the same
# product and deadline.
function(tovin_public_keys target files)
  cmake_parse_arguments(PARSE_ARGV 2 arg "" "PRODUCT;MANIFEST_DEADLINE_MS;TUF_ROOT" "")
  tovin_check_product("${arg_PRODUCT}")
  if(arg_TUF_ROOT AND NOT files STREQUAL "")
    message(FATAL_ERROR
      "UPDATE_TUF_ROOT and UPDATE_PUBLIC_KEY cannot be combined: a launcher trusts one way "
      "of signing. Give UPDATE_TUF_ROOT alone for releases signed with The Update Framework, "
      "or UPDATE_PUBLIC_KEY alone for signature files")
  endif()
  set(deadline "")
  if(arg_MANIFEST_DEADLINE_MS)
    set(deadline "std::chrono::milliseconds(${arg_MANIFEST_DEADLINE_MS})")
  endif()
  set(entries "")
  foreach(file IN LISTS files)
    tovin_public_key_text(pem "${file}")
    # A changed key file configures the build again.
    get_filename_component(path "${file}" ABSOLUTE)
    set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${path}")
    string(APPEND entries "    \"${pem}\",\n")
  endforeach()
  if(entries STREQUAL "")
    set(definition "extern const std::span<const std::string_view> updatePublicKeys{};")
  else()
    set(definition "namespace {
constexpr std::string_view kKeys[] = {
${entries}};
}  // namespace

extern const std::span<const std::string_view> updatePublicKeys = kKeys;")
  endif()
  if(arg_TUF_ROOT)
    tovin_tuf_root_text(root "${arg_TUF_ROOT}")
    get_filename_component(path "${arg_TUF_ROOT}" ABSOLUTE)
    set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${path}")
    string(APPEND definition "
namespace {
constexpr char kTufRoot[] =
${root};
}  // namespace

extern const std::string_view updateTufRoot{kTufRoot, sizeof kTufRoot - 1};")
  else()
    string(APPEND definition "
extern const std::string_view updateTufRoot{};")
  endif()
  string(APPEND definition "
extern const std::string_view updateProduct = \"${arg_PRODUCT}\";
extern const ManifestDeadline signedManifestDeadline{${deadline}};")
  set(src "${CMAKE_CURRENT_BINARY_DIR}/${target}.cpp")
  # CMake 3.18, which the portable build has, takes the options only after CONTENT.
  file(CONFIGURE OUTPUT "${src}" CONTENT
"// Generated by CMake from the public key option; do not edit.
#include \"release/public_keys.h\"

namespace tovin {
@definition@
}  // namespace tovin
" @ONLY NEWLINE_STYLE UNIX)
  add_library(${target} STATIC "${src}")
  target_include_directories(${target} PRIVATE "${PROJECT_SOURCE_DIR}/src")
endfunction()
