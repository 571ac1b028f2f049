# What ships under the resource root, and a copy of it beside every program of the build tree, so that a
# program run from the build tree finds its files as the installed one does (beside itself) and no path of
# the source tree is compiled into anything.
set(TOVAN_SHIPPED_ASSETS
  ${PROJECT_SOURCE_DIR}/assets/logo.ico
  ${PROJECT_SOURCE_DIR}/assets/logo.png)
# TOVAN_TOOLS_DIR (the source tree's tools/ unless set) holds what whoever builds the Windows installer puts
# there (tools/README.md; scripts/windows points it at the SDK's own dfu-util); on other systems dfu-util comes
# from the distribution and nothing is shipped in tools/.
set(TOVAN_TOOLS_DIR "${PROJECT_SOURCE_DIR}/tools" CACHE PATH "Folder of the files shipped in tools/ (Windows)")
# TOVAN_LICENSES_DIR holds the licences of the libraries installed beside the programs (Qt, the compiler's
# runtime, hidapi, libzip, libusb); installed as licenses\ on Windows (tools/README.md names each file).
set(TOVAN_LICENSES_DIR "${PROJECT_SOURCE_DIR}/licenses" CACHE PATH
    "Folder of the shipped libraries' licences, installed in licenses/ (Windows)")
set(TOVAN_SHIPPED_TOOLS "")
set(TOVAN_SHIPPED_TOOL_NAMES "")
if(WIN32)
  file(GLOB TOVAN_SHIPPED_TOOLS CONFIGURE_DEPENDS
    ${TOVAN_TOOLS_DIR}/*.exe ${TOVAN_TOOLS_DIR}/*.dll ${TOVAN_TOOLS_DIR}/*.txt)
  foreach(tool IN LISTS TOVAN_SHIPPED_TOOLS)
    get_filename_component(_name "${tool}" NAME)
    list(APPEND TOVAN_SHIPPED_TOOL_NAMES "${_name}")
  endforeach()
endif()

set(_programs
  tovan-programmer tovan-programmer-first-paint tovan-programmer-cli tovan-programmer-bench
  tovan-gui-screenshots tovan-bench-screenshots ui-responsiveness)
set(_copy_commands "")
set(_present "")
foreach(program IN LISTS _programs)
  if(NOT TARGET ${program})
    continue()
  endif()
  list(APPEND _present ${program})
  set(dir "$<TARGET_FILE_DIR:${program}>")
  list(APPEND _copy_commands
    COMMAND ${CMAKE_COMMAND} -E make_directory "${dir}/assets"
    COMMAND ${CMAKE_COMMAND} -E copy_if_different ${TOVAN_SHIPPED_ASSETS} "${dir}/assets")
  if(TOVAN_SHIPPED_TOOLS)
    list(APPEND _copy_commands
      COMMAND ${CMAKE_COMMAND} -E make_directory "${dir}/tools"
      COMMAND ${CMAKE_COMMAND} -E copy_if_different ${TOVAN_SHIPPED_TOOLS} "${dir}/tools")
  endif()
endforeach()
if(_copy_commands)
  # A target of its own that every build runs; copy_if_different keeps it cheap.
  add_custom_target(build_tree_resources ALL ${_copy_commands}
                    COMMENT "Copying assets/ beside the programs of the build tree" VERBATIM)
  # Building one program alone (--target) brings its files too.
  foreach(program IN LISTS _present)
    add_dependencies(${program} build_tree_resources)
  endforeach()
endif()
