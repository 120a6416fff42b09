# The shipped files, in dist/win32/ (x86) or dist/win64/ (x64) at the repository
# root, and the release archive dist/runwarden-<version>-win32.zip or -win64.zip
# (target `dist`; the archive's layout is below). Loose in dist/win<bits>/:
#   runwarden.dll dirlaunch.dll varbridge.dll   the three DLLs, as linked
#   win32ext.h runwarden.h                      the public headers of runwarden
#   runwarden_version.h                         the version as macros (generated; both include it)
#   runwarden.dll.a                             import library for MinGW (GNU ld)
#   librunwarden.a                              the same MinGW import library, under the
#                                               name GNU ld takes first with -static
#   runwarden.lib                               import library for Visual C++ (link.exe, lld-link)
#
# Why two names for the MinGW import library: GNU ld on Windows looks for -lNAME
# in each directory as libNAME.dll.a, NAME.dll.a, libNAME.a, NAME.lib, ... while
# linking dynamically (the default), but under -static (-Bstatic) it looks for
# libNAME.a in every directory and only then for NAME.lib. Without librunwarden.a
# a MinGW program linked with -static would take runwarden.lib, whose aliases
# (weak externals of Visual C++'s kind) GNU ld does not follow: numberOfChilds
# would be undefined. With it, both link lines take a MinGW import library; the
# program still loads runwarden.dll at run time.
#
# The import libraries are built into the build tree (target runwarden_implibs,
# part of every build, so that tests link against this build's own copies) and
# `dist` copies them with the rest. They are made from the architecture's export
# list (runwarden.def on x86, runwarden64.def on x64), the same list the DLL is
# linked with, plus aliases that exist only in the import libraries and add
# nothing to the DLL's export table:
#   x86                                 x64
#   Win32Ext_GetProcessInformation@8    Win32Ext_GetProcessInformation -> the export GetProcessInformation
#       for callers whose <windows.h> declares KERNEL32's GetProcessInformation
#   numberOfChilds                      numberOfChilds                 -> ?numberOfChilds@@YAKK@Z
#   JNU_GetFieldByName@20               JNU_GetFieldByName             -> ?JNU_GetFieldByName@@...
#       the C names for callers that cannot produce Visual C++ names
#
# x64 has one calling convention and no name decoration for C: every export but
# the two Visual C++ names is a plain name, reached through the symbol of the
# same name in both import libraries, and nothing below about the leading
# underscore or SafeSEH applies there (SafeSEH does not exist on x64; unwinding
# is table-based). What follows describes x86.
#
# How each export is reached (symbol a caller references -> export name):
#   _Name@N (stdcall: natives, Win32Ext)  symbol _Name@N          -> _Name@N
#   plain (cdecl helpers)                 symbol _plain           -> plain
#   ?... (Visual C++ names)               symbol ?... (.lib only) -> ?...
# The DLL's stdcall exports keep their leading underscore (_Name@N, the form
# Visual C++ gives them), which MinGW's conventions do not produce from a plain
# .def entry, so each library gets a .def of its own, generated below:
#   - runwarden.dll.a: GNU dlltool, which takes the name to import from
#     `C-name == export-name`.
#   - runwarden.lib: lld-link given only a .def, which writes the import
#     library as Visual C++'s lib.exe does, with the .def read by Visual C++'s
#     rules (llvm-lib 14 reads no .def, and llvm-dlltool's MinGW rules can only
#     strip that leading underscore, never keep it). Its aliases are COFF weak
#     externals, as in the CRT's oldnames.lib; implib_safeseh.py marks them
#     SafeSEH-compatible (they hold no code), which LLVM 14 leaves out, so that
#     programs linked with /SAFESEH can use them.
if(NOT RW_WIN32)
  return()
endif()

if(CMAKE_DLLTOOL)
  set(RW_GNU_DLLTOOL ${CMAKE_DLLTOOL})
else()
  find_program(RW_GNU_DLLTOOL NAMES ${CMAKE_SYSTEM_PROCESSOR}-w64-mingw32-dlltool REQUIRED)
endif()
find_program(RW_LLD_LINK NAMES lld-link lld-link-14 REQUIRED)
# The architecture's settings (RW_X64 also tells tests/dist which lists to hold
# the files to): the dist folder, the machine names of the two import-library
# tools, the export list and the import-library aliases.
if(CMAKE_SIZEOF_VOID_P EQUAL 8)
  set(RW_X64 ON)
  set(RW_DIST_NAME win64)
  set(RW_OTHER_DIST win32)
  set(RW_MINGW_PREFIX x86_64-w64-mingw32)
  set(RW_DLLTOOL_MACHINE i386:x86-64)
  set(RW_LINK_MACHINE x64)
  set(rw_def ${CMAKE_SOURCE_DIR}/runwarden/runwarden64.def)
  set(rw_aliases
    "Win32Ext_GetProcessInformation=GetProcessInformation"
    "numberOfChilds=?numberOfChilds@@YAKK@Z"
    "JNU_GetFieldByName=?JNU_GetFieldByName@@YA?ATjvalue@@PEAUJNIEnv_@@PEAEPEAV_jobject@@PEBD3@Z")
else()
  set(RW_X64 OFF)
  set(RW_DIST_NAME win32)
  set(RW_OTHER_DIST win64)
  set(RW_MINGW_PREFIX i686-w64-mingw32)
  set(RW_DLLTOOL_MACHINE i386)
  set(RW_LINK_MACHINE x86)
  set(rw_def ${CMAKE_SOURCE_DIR}/runwarden/runwarden.def)
  set(rw_aliases
    "Win32Ext_GetProcessInformation@8=_GetProcessInformation@8"
    "numberOfChilds=?numberOfChilds@@YAKK@Z"
    "JNU_GetFieldByName@20=?JNU_GetFieldByName@@YG?ATjvalue@@PAUJNIEnv_@@PAEPAV_jobject@@PBD3@Z")
endif()
find_program(RW_PYTHON3 NAMES python3 REQUIRED)

set(RW_IMPLIB_DIR ${CMAKE_BINARY_DIR}/implib)
set(RW_IMPLIB_MINGW ${RW_IMPLIB_DIR}/runwarden.dll.a)
set(RW_IMPLIB_MINGW_STATIC ${RW_IMPLIB_DIR}/librunwarden.a)  # a copy: the name GNU ld takes with -static
set(RW_IMPLIB_MSVC ${RW_IMPLIB_DIR}/runwarden.lib)
set(RW_PUBLIC_HEADERS ${CMAKE_SOURCE_DIR}/runwarden/procinfo/win32ext.h ${CMAKE_SOURCE_DIR}/runwarden/natives/runwarden.h
                      ${RW_GENERATED_INCLUDE}/runwarden_version.h)

# ---------------------------------------------------------------- the two .def files
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${rw_def})
# The exported names: the first word of every entry after EXPORTS (the part
# before `=` names the export, the part after it the function in the DLL).
file(STRINGS ${rw_def} rw_def_lines)
set(rw_exports "")
set(rw_in_exports OFF)
foreach(line IN LISTS rw_def_lines)
  if(line MATCHES "^[ \t]*EXPORTS[ \t]*$")
    set(rw_in_exports ON)
  elseif(rw_in_exports AND line MATCHES "^[ \t]*([^ \t=;]+)")
    list(APPEND rw_exports "${CMAKE_MATCH_1}")
  endif()
endforeach()

set(rw_mingw_def "LIBRARY runwarden.dll\nEXPORTS\n")
set(rw_msvc_def "LIBRARY runwarden.dll\nEXPORTS\n")
foreach(name IN LISTS rw_exports)
  if(NOT RW_X64 AND name MATCHES "^_([A-Za-z0-9_]+@[0-9]+)$")      # stdcall, _Name@N
    string(APPEND rw_mingw_def "  ${CMAKE_MATCH_1} == ${name}\n")
    string(APPEND rw_msvc_def "  ${name}\n")
  elseif(name MATCHES "^[A-Za-z_][A-Za-z0-9_]*$")     # cdecl (x86), every C function (x64): plain
    string(APPEND rw_mingw_def "  ${name}\n")
    string(APPEND rw_msvc_def "  ${name}\n")
  elseif(name MATCHES "^\\?")                        # Visual C++ name: the aliases below give MinGW a C name
    string(APPEND rw_msvc_def "  ${name}\n")
  else()
    message(FATAL_ERROR "${rw_def}: export ${name} has a form the import libraries do not handle")
  endif()
endforeach()
foreach(pair IN LISTS rw_aliases)
  string(FIND "${pair}" "=" eq)
  string(SUBSTRING "${pair}" 0 ${eq} alias)
  math(EXPR eq "${eq} + 1")
  string(SUBSTRING "${pair}" ${eq} -1 target)
  if(NOT target IN_LIST rw_exports)
    message(FATAL_ERROR "import-library alias ${alias}: ${rw_def} exports no ${target}")
  endif()
  string(APPEND rw_mingw_def "  ${alias} == ${target}\n")
  # Visual C++'s x86 rules add the leading underscore only to names without an @.
  if(alias MATCHES "@")
    string(APPEND rw_msvc_def "  _${alias} == ${target}\n")
  else()
    string(APPEND rw_msvc_def "  ${alias} == ${target}\n")
  endif()
endforeach()
# Written only when changed, so that a re-run of cmake rebuilds nothing.
function(rw_write_if_changed path content)
  set(old "")
  if(EXISTS ${path})
    file(READ ${path} old)
  endif()
  if(NOT old STREQUAL content)
    file(WRITE ${path} "${content}")
  endif()
endfunction()
rw_write_if_changed(${RW_IMPLIB_DIR}/runwarden-mingw.def "${rw_mingw_def}")
rw_write_if_changed(${RW_IMPLIB_DIR}/runwarden-msvc.def "${rw_msvc_def}")

# ---------------------------------------------------------------- import libraries
# Reproducible: archive members without dates, owners or modes
# (--deterministic-libraries); the output named without its folder, since
# dlltool derives the members' names and the import-descriptor symbols from the
# name as given (a full path would put the build's path into the library).
add_custom_command(OUTPUT ${RW_IMPLIB_MINGW} ${RW_IMPLIB_MINGW_STATIC}
  COMMAND ${RW_GNU_DLLTOOL} --machine ${RW_DLLTOOL_MACHINE} --dllname runwarden.dll --input-def runwarden-mingw.def
          --output-lib runwarden.dll.a --deterministic-libraries
  COMMAND ${CMAKE_COMMAND} -E copy ${RW_IMPLIB_MINGW} ${RW_IMPLIB_MINGW_STATIC}
  DEPENDS ${RW_IMPLIB_DIR}/runwarden-mingw.def
  WORKING_DIRECTORY ${RW_IMPLIB_DIR}
  COMMENT "Import library runwarden.dll.a, and librunwarden.a (MinGW)"
  VERBATIM)
if(RW_X64)
  set(rw_implib_fixup "")
else()
  set(rw_implib_fixup COMMAND ${RW_PYTHON3} ${CMAKE_SOURCE_DIR}/cmake/implib_safeseh.py ${RW_IMPLIB_MSVC})
endif()
add_custom_command(OUTPUT ${RW_IMPLIB_MSVC}
  COMMAND ${RW_LLD_LINK} /nologo /machine:${RW_LINK_MACHINE} /def:runwarden-msvc.def /out:${RW_IMPLIB_MSVC}
  ${rw_implib_fixup}
  DEPENDS ${RW_IMPLIB_DIR}/runwarden-msvc.def ${CMAKE_SOURCE_DIR}/cmake/implib_safeseh.py
  WORKING_DIRECTORY ${RW_IMPLIB_DIR}
  COMMENT "Import library runwarden.lib (Visual C++)"
  VERBATIM)
add_custom_target(runwarden_implibs ALL DEPENDS ${RW_IMPLIB_MINGW} ${RW_IMPLIB_MINGW_STATIC} ${RW_IMPLIB_MSVC})

# ---------------------------------------------------------------- the release archive
# runwarden-<version>-win<bits>.zip, built into the build tree (target
# runwarden_archive, part of every build, so that tests/dist unpacks this
# build's own) and copied by `dist`. Everything under one top folder:
#   runwarden-<version>-win<bits>/
#     README.txt                                 what is inside, Java and C/C++ use, the version
#     SHA256SUMS                                 the SHA-256 of every other file
#     bin/runwarden.dll dirlaunch.dll varbridge.dll
#     include/win32ext.h runwarden.h runwarden_version.h
#     lib/runwarden.dll.a librunwarden.a runwarden.lib
#     lib/cmake/runwarden/runwarden-config.cmake runwarden-config-version.cmake
# cmake/dist_archive.py writes it reproducibly: the same files give the same
# bytes (fixed order, dates and permissions).
set(RW_ARCHIVE_TOP runwarden-${PROJECT_VERSION}-${RW_DIST_NAME})
set(RW_ARCHIVE ${CMAKE_BINARY_DIR}/package/${RW_ARCHIVE_TOP}.zip)
set(RW_PACKAGE_DIR ${CMAKE_BINARY_DIR}/package/files)
# What the three templates fill in.
math(EXPR RW_BITS "${CMAKE_SIZEOF_VOID_P} * 8")
math(EXPR RW_OTHER_BITS "96 - ${RW_BITS}")
set(RW_POINTER_SIZE ${CMAKE_SIZEOF_VOID_P})
set(RW_VERSION_MAJOR_MINOR ${PROJECT_VERSION_MAJOR}.${PROJECT_VERSION_MINOR})
math(EXPR RW_VERSION_NUMBER "${PROJECT_VERSION_MAJOR} * 10000 + ${PROJECT_VERSION_MINOR} * 100 + ${PROJECT_VERSION_PATCH}")
set(RW_README_TITLE "runwarden ${PROJECT_VERSION} for ${RW_BITS}-bit Windows (${RW_DIST_NAME})")
string(LENGTH "${RW_README_TITLE}" rw_title_length)
string(REPEAT "=" ${rw_title_length} RW_README_RULE)
configure_file(${CMAKE_SOURCE_DIR}/cmake/archive-README.txt.in ${RW_PACKAGE_DIR}/README.txt @ONLY NEWLINE_STYLE CRLF)
configure_file(${CMAKE_SOURCE_DIR}/cmake/runwarden-config.cmake.in ${RW_PACKAGE_DIR}/runwarden-config.cmake @ONLY)
configure_file(${CMAKE_SOURCE_DIR}/cmake/runwarden-config-version.cmake.in ${RW_PACKAGE_DIR}/runwarden-config-version.cmake @ONLY)
set(rw_archive_files
  README.txt=${RW_PACKAGE_DIR}/README.txt
  bin/runwarden.dll=$<TARGET_FILE:runwarden>
  bin/dirlaunch.dll=$<TARGET_FILE:dirlaunch>
  bin/varbridge.dll=$<TARGET_FILE:varbridge>
  lib/runwarden.dll.a=${RW_IMPLIB_MINGW}
  lib/librunwarden.a=${RW_IMPLIB_MINGW_STATIC}
  lib/runwarden.lib=${RW_IMPLIB_MSVC}
  lib/cmake/runwarden/runwarden-config.cmake=${RW_PACKAGE_DIR}/runwarden-config.cmake
  lib/cmake/runwarden/runwarden-config-version.cmake=${RW_PACKAGE_DIR}/runwarden-config-version.cmake)
set(rw_archive_depends ${RW_PACKAGE_DIR}/README.txt ${RW_PACKAGE_DIR}/runwarden-config.cmake
    ${RW_PACKAGE_DIR}/runwarden-config-version.cmake ${RW_PUBLIC_HEADERS} ${CMAKE_SOURCE_DIR}/cmake/dist_archive.py)
foreach(header IN LISTS RW_PUBLIC_HEADERS)
  get_filename_component(header_name ${header} NAME)
  list(APPEND rw_archive_files include/${header_name}=${header})
endforeach()
add_custom_command(OUTPUT ${RW_ARCHIVE}
  COMMAND ${RW_PYTHON3} ${CMAKE_SOURCE_DIR}/cmake/dist_archive.py ${RW_ARCHIVE} ${RW_ARCHIVE_TOP} ${rw_archive_files}
  DEPENDS runwarden dirlaunch varbridge ${RW_IMPLIB_MINGW} ${RW_IMPLIB_MINGW_STATIC} ${RW_IMPLIB_MSVC}
          ${rw_archive_depends}
  COMMENT "Release archive ${RW_ARCHIVE_TOP}.zip"
  VERBATIM)
add_custom_target(runwarden_archive ALL DEPENDS ${RW_ARCHIVE})

# ---------------------------------------------------------------- dist/win32, dist/win64
set(RW_DIST_DIR ${CMAKE_SOURCE_DIR}/dist/${RW_DIST_NAME})
add_custom_target(dist
  COMMAND ${CMAKE_COMMAND} -E make_directory ${RW_DIST_DIR}
  COMMAND ${CMAKE_COMMAND} -E copy_if_different
          $<TARGET_FILE:runwarden> $<TARGET_FILE:dirlaunch> $<TARGET_FILE:varbridge>
          ${RW_PUBLIC_HEADERS} ${RW_IMPLIB_MINGW} ${RW_IMPLIB_MINGW_STATIC} ${RW_IMPLIB_MSVC} ${RW_DIST_DIR}
  COMMAND ${CMAKE_COMMAND} -E copy_if_different ${RW_ARCHIVE} ${CMAKE_SOURCE_DIR}/dist
  DEPENDS runwarden dirlaunch varbridge runwarden_implibs runwarden_archive
  COMMENT "dist/${RW_DIST_NAME} and dist/${RW_ARCHIVE_TOP}.zip: DLLs, headers, import libraries, release archive"
  VERBATIM)
