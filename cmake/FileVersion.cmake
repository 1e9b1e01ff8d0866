# The version of a build's binaries. Windows setup keeps a file of a driver package when the
# copy on the machine has a higher file version, so a build never goes below the source's.
include_guard(GLOBAL)

function(tavuron_file_version value source_version out)
  if(value STREQUAL "")
    set(${out} "${source_version}" PARENT_SCOPE)
    return()
  endif()
  if(NOT value MATCHES "^([0-9]+)\\.([0-9]+)\\.([0-9]+)\\.([0-9]+)$")
    message(FATAL_ERROR "TAVURON_FILE_VERSION \"${value}\" is not a.b.c.d (four numbers, each 0 to 65535)")
  endif()
  foreach(part IN ITEMS "${CMAKE_MATCH_1}" "${CMAKE_MATCH_2}" "${CMAKE_MATCH_3}" "${CMAKE_MATCH_4}")
    if(part GREATER 65535 OR (part MATCHES "^0[0-9]"))
      message(FATAL_ERROR "TAVURON_FILE_VERSION \"${value}\": each part is a number from 0 to 65535 without "
        "leading zeros")
    endif()
  endforeach()
  if(value VERSION_LESS source_version)
    message(FATAL_ERROR "TAVURON_FILE_VERSION ${value} is lower than the source's version ${source_version}: "
      "Windows setup would keep a copy of an earlier package over it. Give ${source_version} or higher.")
  endif()
  set(${out} "${value}" PARENT_SCOPE)
endfunction()
