# What the wizard lets start. INSTALLER_SIGNER_PINS: which Authenticode signers.
# A pin is "sha256/" and the base64 SHA-256 of a signing certificate's DER
# SubjectPublicKeyInfo; a list holds one or more, separated by ";". NONE (or an empty
# value outside a release) builds a wizard that does not check the publisher.
# INSTALLER_PRODUCT_NAME: the ProductName the installer's version resource must carry,
# exactly; INSTALLER_MIN_VERSION: a.b.c.d, the lowest binary file version it may have.
# Empty or NONE: not checked.
include_guard(GLOBAL)

# What a pin command that read nothing prints: the SHA-256 of zero bytes.
set(TAVURON_EMPTY_INPUT_PIN "sha256/47DEQpj8HBSa+/TImW+5JCeuQeRkm5NMpJWZG3hSuFU=")

# Stops the configure when VALUE is not a pin list; WHAT names where it came from.
function(tavuron_check_signer_pins value what)
  if(value STREQUAL "" OR value STREQUAL "NONE")
    return()
  endif()
  # CMake drops empty list entries, so they are looked for in the text itself.
  if(value MATCHES "^;|;;|;$")
    message(FATAL_ERROR "${what} holds an empty pin (\"${value}\"): separate pins with one \";\"")
  endif()
  foreach(pin IN LISTS value)
    if(pin STREQUAL "NONE")
      message(FATAL_ERROR "${what}: NONE stands alone; it cannot be combined with pins (\"${value}\")")
    endif()
    # 32 bytes are 43 base64 digits and one "="; the last digit's two spare bits are zero.
    if(NOT pin MATCHES "^sha256/[A-Za-z0-9+/][A-Za-z0-9+/][A-Za-z0-9+/][A-Za-z0-9+/][A-Za-z0-9+/][A-Za-z0-9+/][A-Za-z0-9+/][A-Za-z0-9+/][A-Za-z0-9+/][A-Za-z0-9+/][A-Za-z0-9+/][A-Za-z0-9+/][A-Za-z0-9+/][A-Za-z0-9+/][A-Za-z0-9+/][A-Za-z0-9+/][A-Za-z0-9+/][A-Za-z0-9+/][A-Za-z0-9+/][A-Za-z0-9+/][A-Za-z0-9+/][A-Za-z0-9+/][A-Za-z0-9+/][A-Za-z0-9+/][A-Za-z0-9+/][A-Za-z0-9+/][A-Za-z0-9+/][A-Za-z0-9+/][A-Za-z0-9+/][A-Za-z0-9+/][A-Za-z0-9+/][A-Za-z0-9+/][A-Za-z0-9+/][A-Za-z0-9+/][A-Za-z0-9+/][A-Za-z0-9+/][A-Za-z0-9+/][A-Za-z0-9+/][A-Za-z0-9+/][A-Za-z0-9+/][A-Za-z0-9+/][A-Za-z0-9+/][AEIMQUYcgkosw048]=$")
      message(FATAL_ERROR "${what}: \"${pin}\" is not a pin. A pin is sha256/ and the base64 SHA-256 "
        "(44 characters) of the signing certificate's public key, as printed by\n"
        "  python3 tools/publish/signer.py pin CERT")
    endif()
    if(pin STREQUAL TAVURON_EMPTY_INPUT_PIN)
      message(FATAL_ERROR "${what}: \"${pin}\" is the SHA-256 of nothing: the command that made it read no "
        "certificate. Make the pin with\n  python3 tools/publish/signer.py pin CERT")
    endif()
  endforeach()
  set(seen "")
  foreach(pin IN LISTS value)
    if(pin IN_LIST seen)
      message(FATAL_ERROR "${what}: the pin ${pin} is given twice; a backup key needs a pin of its own")
    endif()
    list(APPEND seen "${pin}")
  endforeach()
endfunction()

# Stops a release configure whose VALUE is not NONE and not at least two distinct pins.
function(tavuron_check_release_signer_pins value)
  if(value STREQUAL "NONE")
    return()
  endif()
  list(LENGTH value count)
  if(count LESS 2)
    message(FATAL_ERROR "A release build (TAVURON_RELEASE) needs at least two distinct INSTALLER_SIGNER_PINS: "
      "the key that signs your installer and a backup key kept offline, so that losing one key does not "
      "strand every wizard in the field (see docs/integrators/release.md); NONE ships a wizard that does not "
      "check who published the installer.")
  endif()
endfunction()

# Stops the configure when PRODUCT or MIN_VERSION cannot be what the wizard compares.
function(tavuron_check_installer_identity product min_version what)
  if(product MATCHES "[\r\n\t]")
    message(FATAL_ERROR "${what}: INSTALLER_PRODUCT_NAME holds a line break or tab (\"${product}\")")
  endif()
  if(min_version STREQUAL "" OR min_version STREQUAL "NONE")
    return()
  endif()
  if(NOT min_version MATCHES "^([0-9]+)\\.([0-9]+)\\.([0-9]+)\\.([0-9]+)$")
    message(FATAL_ERROR "${what}: INSTALLER_MIN_VERSION \"${min_version}\" is not a.b.c.d "
      "(four numbers 0 to 65535, as the installer's binary file version)")
  endif()
  foreach(part ${CMAKE_MATCH_1} ${CMAKE_MATCH_2} ${CMAKE_MATCH_3} ${CMAKE_MATCH_4})
    string(LENGTH "${part}" digits)
    if(digits GREATER 5 OR part GREATER 65535)
      message(FATAL_ERROR "${what}: INSTALLER_MIN_VERSION \"${min_version}\" has a part above 65535")
    endif()
  endforeach()
endfunction()

# Gives TARGET the header InstallerSignerPins.h that holds the pins VALUE, PRODUCT and
# MIN_VERSION for the wizard's start-up.
function(tavuron_signer_pins_header target value product min_version)
  tavuron_check_signer_pins("${value}" "signer pins of ${target}")
  tavuron_check_installer_identity("${product}" "${min_version}" "${target}")
  foreach(setting value product min_version)
    if("${${setting}}" STREQUAL "NONE")
      set(${setting} "")
    endif()
  endforeach()
  string(REPLACE "\\" "\\\\" product "${product}")
  string(REPLACE "\"" "\\\"" product "${product}")
  set(dir "${CMAKE_BINARY_DIR}/generated/${target}")
  file(CONFIGURE OUTPUT "${dir}/InstallerSignerPins.h" CONTENT
"// Generated by CMake from the installer settings of ${target}; empty checks nothing.
#pragma once
constexpr char kInstallerSignerPins[] = \"${value}\";
constexpr char kInstallerProductName[] = \"${product}\";  // UTF-8
constexpr char kInstallerMinVersion[] = \"${min_version}\";
")
  target_include_directories(${target} PRIVATE "${dir}")
endfunction()
