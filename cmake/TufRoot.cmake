# The initial root metadata of The Update Framework that a launcher built as its client
# trusts (UPDATE_TUF_ROOT), checked when the build is configured: a file the launcher
# would refuse at every start is a mistake to be told now, not by players' launchers that
# never update. The launcher's own decoder checks it again, with its signatures, at each
# start; here it is enough that it is a root document: JSON whose "signed" has "_type"
# "root", a version, the four roles and their keys, within the length a root may have.

# Kept equal to kMaxRootBytes (release/tuf_metadata.h).
set(TOVIN_TUF_MAX_ROOT_BYTES 524288)

# What is wrong with `file` as an initial root, in `out`; empty when nothing is.
function(tovin_tuf_root_problem file out)
  set(problem "")
  string(CONCAT make_one "the publisher's 'tovin-manifest keys init KEYDIR' writes "
         "KEYDIR/root.json, version 1, which is the file to give")
  get_filename_component(path "${file}" ABSOLUTE)
  if(NOT EXISTS "${path}" OR IS_DIRECTORY "${path}")
    set(problem "no file '${path}' (${make_one})")
  else()
    file(SIZE "${path}" size)
    if(size GREATER TOVIN_TUF_MAX_ROOT_BYTES)
      set(problem "'${path}' has ${size} bytes, more than the ${TOVIN_TUF_MAX_ROOT_BYTES} a root may have")
    else()
      file(READ "${path}" text)
      if(text MATCHES "PRIVATE KEY")
        set(problem "'${path}' holds a private key; give the root metadata (root.json), which holds only public keys")
      elseif(CMAKE_VERSION VERSION_LESS 3.19)
        # No JSON reader in this CMake: the launcher's own decoder is the only judge.
        if(NOT text MATCHES "\"_type\"[ \t\r\n]*:[ \t\r\n]*\"root\"")
          set(problem "'${path}' is not root metadata: no \"_type\": \"root\" (${make_one})")
        endif()
      else()
        string(JSON type ERROR_VARIABLE error GET "${text}" signed _type)
        if(error)
          set(problem "'${path}' is not root metadata: ${error} (${make_one})")
        elseif(NOT type STREQUAL "root")
          set(problem "'${path}' is ${type} metadata, not root metadata (${make_one})")
        else()
          string(JSON version ERROR_VARIABLE error GET "${text}" signed version)
          if(error OR NOT version MATCHES "^[1-9][0-9]*$")
            set(problem "'${path}': signed.version is not a version number")
          endif()
          foreach(role root timestamp snapshot targets)
            string(JSON keyids ERROR_VARIABLE error GET "${text}" signed roles ${role} keyids)
            if(error AND NOT problem)
              set(problem "'${path}': signed.roles names no keys for the ${role} role")
            endif()
          endforeach()
          string(JSON signatures ERROR_VARIABLE error LENGTH "${text}" signatures)
          if(NOT problem AND (error OR signatures EQUAL 0))
            set(problem "'${path}' is not signed (its signatures list is missing or empty)")
          endif()
        endif()
      endif()
    endif()
  endif()
  set(${out} "${problem}" PARENT_SCOPE)
endfunction()

# The root's bytes as C++ string literals, exactly as the file holds them, in `out`.
function(tovin_tuf_root_text out file)
  tovin_tuf_root_problem("${file}" problem)
  if(problem)
    message(FATAL_ERROR "UPDATE_TUF_ROOT: ${problem}")
  endif()
  get_filename_component(path "${file}" ABSOLUTE)
  file(READ "${path}" hex HEX)
  # 32 bytes a line, each byte an escape: nothing in the file can end a literal early.
  string(LENGTH "${hex}" length)
  math(EXPR last "${length} - 1")
  set(lines "")
  foreach(at RANGE 0 ${last} 64)
    string(SUBSTRING "${hex}" ${at} 64 piece)
    string(REGEX REPLACE "([0-9a-f][0-9a-f])" "\\\\x\\1" piece "${piece}")
    string(APPEND lines "    \"${piece}\"\n")
  endforeach()
  string(REGEX REPLACE "\n$" "" lines "${lines}")
  set(${out} "${lines}" PARENT_SCOPE)
endfunction()

# `cmake -DUPDATE_TUF_ROOT=FILE -P cmake/TufRoot.cmake` prints what is wrong with FILE, and
# nothing when it will do.
if(CMAKE_SCRIPT_MODE_FILE STREQUAL CMAKE_CURRENT_LIST_FILE)
  tovin_tuf_root_problem("${UPDATE_TUF_ROOT}" problem)
  if(problem)
    message(NOTICE "${problem}")
  endif()
endif()
