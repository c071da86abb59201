# The Windows zip (cpack -G ZIP in the Windows build): tavrin.exe, ecfsim.exe and tavrin-check.exe, statically
# linked, the manual pages as text, the README and an example batch file, all in one folder.
install(TARGETS tavrin ecfsim tavrin-check RUNTIME DESTINATION .)
find_program(TAVRIN_GROFF groff)
foreach(page tavrin ecfsim tavrin-check)
  set(text ${CMAKE_BINARY_DIR}/man/${page}.txt)
  if(TAVRIN_GROFF)
    # Plain text, without the terminal's bold and underline, with Windows line ends.
    add_custom_command(
      OUTPUT ${text}
      COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/man
      COMMAND sh -c "'${TAVRIN_GROFF}' -man -Tascii -P-cbou '${CMAKE_SOURCE_DIR}/doc/${page}.1' | sed 's/$/\\r/' > '${text}'"
      DEPENDS ${CMAKE_SOURCE_DIR}/doc/${page}.1
      VERBATIM)
    list(APPEND TAVRIN_MANUAL_TEXTS ${text})
    install(FILES ${text} DESTINATION doc)
  endif()
endforeach()
add_custom_target(manual_texts ALL DEPENDS ${TAVRIN_MANUAL_TEXTS})
install(FILES README.md DESTINATION doc)
install(FILES ${CMAKE_SOURCE_DIR}/packaging/windows/baixar-mf.bat DESTINATION .)

set(CPACK_PACKAGE_NAME tavrin)
set(CPACK_PACKAGE_VERSION 1.10)
set(CPACK_PACKAGE_VENDOR "TAVRIN developers")
set(CPACK_SYSTEM_NAME win64)
set(CPACK_GENERATOR ZIP)
set(CPACK_STRIP_FILES ON)
set(CPACK_INCLUDE_TOPLEVEL_DIRECTORY ON)
include(CPack)
