# What the Windows build adds (included from the top CMakeLists.txt when WIN32).
#
# The header-only JSON library of the simulated printer's description files comes from the build
# machine (Debian's nlohmann-json3-dev), seen through a folder of its own so that no other header
# of the build machine reaches the cross compiler.
set(TAVRIN_HOST_HEADERS ${CMAKE_BINARY_DIR}/host-headers)
file(MAKE_DIRECTORY ${TAVRIN_HOST_HEADERS})
if(EXISTS /usr/include/nlohmann AND NOT EXISTS ${TAVRIN_HOST_HEADERS}/nlohmann)
  file(CREATE_LINK /usr/include/nlohmann ${TAVRIN_HOST_HEADERS}/nlohmann SYMBOLIC)
endif()
include_directories(SYSTEM ${TAVRIN_HOST_HEADERS})
# Windows' own headers: no min/max macros, and Vista's API (waitable timers, GetTickCount64).
add_compile_definitions(NOMINMAX WIN32_LEAN_AND_MEAN _WIN32_WINNT=0x0601)
# The cross-built tests run under Wine, in a prefix of this build's own.
set(CMAKE_CROSSCOMPILING_EMULATOR ${CMAKE_SOURCE_DIR}/scripts/wine-run.sh ${CMAKE_BINARY_DIR}/wineprefix)
