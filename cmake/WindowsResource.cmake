# tovan_add_windows_resource(<target> <description>): on Windows, gives the program's .exe our icon and a
# version resource (file and product version from project(VERSION)), as the file manager and the
# installed-programs list show them. Nothing elsewhere.
function(tovan_add_windows_resource target description)
  if(NOT WIN32)
    return()
  endif()
  set(TOVAN_RC_ICON "${PROJECT_SOURCE_DIR}/assets/logo.ico")
  set(TOVAN_RC_DESCRIPTION "${description}")
  set(TOVAN_RC_NAME "${target}")
  set(rc "${CMAKE_CURRENT_BINARY_DIR}/${target}.rc")
  configure_file("${PROJECT_SOURCE_DIR}/cmake/program.rc.in" "${rc}" @ONLY)
  target_sources(${target} PRIVATE "${rc}")
endfunction()
