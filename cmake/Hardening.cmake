# Hardening of every target, as Debian's dpkg-buildflags with hardening=+all sets it up,
# plus -fstack-clash-protection and -fcf-protection, which the dpkg of Debian 12 leaves out:
#   compile  -fstack-protector-strong -fstack-clash-protection -fcf-protection
#            -Wformat -Werror=format-security
#            -D_FORTIFY_SOURCE=2, in configurations that optimise (it needs -O)
#            -fPIE, the static libraries included: they go only into executables
#   link     -pie -Wl,-z,relro,-z,now on executables
# A flag the compiler or the linker does not take is left out with a message, so that the
# build goes on with another toolchain or for another processor (-fcf-protection is x86's).
# tests/hardening_test.sh checks the programs built for what the ELF files show of it.
include_guard(GLOBAL)
include(CheckCXXCompilerFlag)
include(CheckCXXSourceCompiles)
include(CheckPIESupported)

foreach(flag -fstack-protector-strong -fstack-clash-protection -fcf-protection)
  string(MAKE_C_IDENTIFIER "REPAIR_HAS${flag}" var)
  check_cxx_compiler_flag(${flag} ${var})
  if(${var})
    add_compile_options(${flag})
  else()
    message(STATUS "Hardening: ${CMAKE_CXX_COMPILER_ID} does not take ${flag}, left out")
  endif()
endforeach()
add_compile_options(-Wformat -Werror=format-security)

# Position-independent executables. CMake's POSITION_INDEPENDENT_CODE would compile the
# static libraries with -fPIC, as for a shared library, which lets calls between their
# functions be interposed and so keeps them from being inlined; -fPIE is what their code
# needs inside an executable, as dpkg-buildflags' pie feature gives it.
check_pie_supported(OUTPUT_VARIABLE repair_pie_output LANGUAGES CXX)
if(CMAKE_CXX_LINK_PIE_SUPPORTED)
  add_compile_options(-fPIE)
  add_link_options("$<$<STREQUAL:$<TARGET_PROPERTY:TYPE>,EXECUTABLE>:-pie>")
else()
  message(STATUS "Hardening: the linker makes no position-independent executables")
endif()

set(CMAKE_REQUIRED_LINK_OPTIONS "-Wl,-z,relro,-z,now")
check_cxx_source_compiles("int main() { return 0; }" REPAIR_HAS_RELRO_NOW)
unset(CMAKE_REQUIRED_LINK_OPTIONS)
if(REPAIR_HAS_RELRO_NOW)
  add_link_options(-Wl,-z,relro,-z,now)
else()
  message(STATUS "Hardening: the linker does not take -z relro -z now, left out")
endif()

# _FORTIFY_SOURCE: the configurations whose flags optimise (the last -O in them is not -O0).
# Left to the flags given when they already set it (CXXFLAGS from dpkg-buildflags), and off
# under the sanitizers (and so in the fuzz targets): AddressSanitizer checks these calls
# itself, and it does not intercept every checked variant that _FORTIFY_SOURCE puts in their
# place, so it would miss the accesses those make.
# REPAIR_FORTIFY_GENEX is true in the configurations that get it, for the tests.
set(REPAIR_FORTIFY_CONFIGS)
if(NOT CMAKE_CXX_FLAGS MATCHES "_FORTIFY_SOURCE" AND NOT REPAIR_SANITIZE AND NOT REPAIR_FUZZ)
  set(configs Release RelWithDebInfo MinSizeRel Debug ${CMAKE_BUILD_TYPE} ${CMAKE_CONFIGURATION_TYPES})
  list(REMOVE_DUPLICATES configs)
  foreach(config IN LISTS configs)
    string(TOUPPER "${config}" upper)
    string(REGEX MATCHALL "(^| )-O[^ ]*" levels " ${CMAKE_CXX_FLAGS} ${CMAKE_CXX_FLAGS_${upper}}")
    if(levels)
      list(GET levels -1 level)
      string(STRIP "${level}" level)
      if(NOT level STREQUAL "-O0")
        list(APPEND REPAIR_FORTIFY_CONFIGS "$<CONFIG:${config}>")
      endif()
    endif()
  endforeach()
endif()
if(REPAIR_FORTIFY_CONFIGS)
  list(JOIN REPAIR_FORTIFY_CONFIGS "," joined)
  set(REPAIR_FORTIFY_GENEX "$<OR:${joined}>")
  # -U first: some compilers define it themselves, and a second definition with another
  # value is a warning.
  add_compile_options("$<${REPAIR_FORTIFY_GENEX}:-U_FORTIFY_SOURCE>" "$<${REPAIR_FORTIFY_GENEX}:-D_FORTIFY_SOURCE=2>")
else()
  set(REPAIR_FORTIFY_GENEX 0)
endif()
