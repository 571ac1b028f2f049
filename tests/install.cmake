# The installed layout: a staging install of this build, then its programs run from there with none of
# our environment variables, as a technician's machine runs them.
if(TARGET tovan-programmer AND TARGET tovan-programmer-cli)
  set(staging ${CMAKE_CURRENT_BINARY_DIR}/install-staging)
  add_test(NAME install.IntoStagingPrefix
    COMMAND ${CMAKE_COMMAND} -DBUILD_DIR=${CMAKE_BINARY_DIR} -DPREFIX=${staging} -DCONFIG=$<CONFIG>
            -P ${CMAKE_CURRENT_SOURCE_DIR}/install_staging.cmake)
  set_tests_properties(install.IntoStagingPrefix PROPERTIES FIXTURES_SETUP staged_install)

  # One ctest test for the whole program: its cases share the staged folder, and one of them adds a file
  # to it for a moment.
  add_executable(test_installed_programs test_installed_programs.cpp)
  target_link_libraries(test_installed_programs PRIVATE tovan_test_main)
  target_compile_definitions(test_installed_programs PRIVATE
    TOVAN_STAGED_BIN_DIR="${staging}/${CMAKE_INSTALL_BINDIR}"
    TOVAN_STAGED_RESOURCE_DIR="${staging}/${TOVAN_INSTALL_RESOURCE_DIR}"
    TOVAN_PROGRAM_NAME="$<TARGET_FILE_NAME:tovan-programmer>"
    TOVAN_CLI_NAME="$<TARGET_FILE_NAME:tovan-programmer-cli>")
  add_test(NAME install.InstalledProgramsRunFromTheirFolder COMMAND test_installed_programs)
  set_tests_properties(install.InstalledProgramsRunFromTheirFolder PROPERTIES FIXTURES_REQUIRED staged_install)
endif()
