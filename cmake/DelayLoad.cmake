# Delay-import libraries for Windows system DLLs: a program linked against
# lib<name>_delay.a loads <name>.dll on the first call into it instead of at start-up.
# The export list is taken from MinGW's own import library of that DLL.
find_program(TAVURON_DLLTOOL NAMES ${TOOLCHAIN_PREFIX}-dlltool x86_64-w64-mingw32-dlltool REQUIRED)
find_program(TAVURON_NM NAMES ${TOOLCHAIN_PREFIX}-nm x86_64-w64-mingw32-nm REQUIRED)

# Sets OUT_VAR to the path of the delay-import library of each DLL in ARGN.
function(tavuron_delay_import_libraries OUT_VAR)
  set(out "")
  set(dir "${CMAKE_BINARY_DIR}/delay-import")
  file(MAKE_DIRECTORY "${dir}")
  foreach(name IN LISTS ARGN)
    set(lib "${dir}/lib${name}_delay.a")
    if(NOT EXISTS "${lib}")
      find_library(_import_${name} NAMES ${name} REQUIRED)
      execute_process(COMMAND "${TAVURON_NM}" --defined-only "${_import_${name}}"
                      OUTPUT_VARIABLE symbols COMMAND_ERROR_IS_FATAL ANY)
      string(REGEX MATCHALL "[0-9a-f]+ I __imp_[A-Za-z0-9_@?$]+" imports "${symbols}")
      set(def "LIBRARY ${name}.dll\nEXPORTS\n")
      foreach(entry IN LISTS imports)
        string(REGEX REPLACE "^[0-9a-f]+ I __imp_" "" export "${entry}")
        string(APPEND def "${export}\n")
      endforeach()
      file(WRITE "${dir}/${name}.def" "${def}")
      execute_process(COMMAND "${TAVURON_DLLTOOL}" --input-def "${dir}/${name}.def" --dllname "${name}.dll"
                              --output-delaylib "${lib}"
                      WORKING_DIRECTORY "${dir}" COMMAND_ERROR_IS_FATAL ANY)
    endif()
    list(APPEND out "${lib}")
  endforeach()
  set(${OUT_VAR} "${out}" PARENT_SCOPE)
endfunction()
