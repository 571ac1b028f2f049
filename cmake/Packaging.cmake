# Install rules (cmake --install) and packages (cpack): the shipped programs and the files they look up,
# nothing else of the build tree (no simulator, bench, test or first-paint build). On Windows an NSIS
# installer, elsewhere a Debian package; both carry project(VERSION).
set(_shipped_programs tovan-programmer-cli)
if(TARGET tovan-programmer)
  list(PREPEND _shipped_programs tovan-programmer)
endif()

install(FILES ${TOVAN_SHIPPED_ASSETS} DESTINATION ${TOVAN_INSTALL_RESOURCE_DIR}/assets)

set(CPACK_VERBATIM_VARIABLES TRUE)
set(CPACK_PACKAGE_VENDOR "TOVAN Systems")
set(CPACK_PACKAGE_CONTACT "TOVAN Systems")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "${PROJECT_DESCRIPTION}")
string(CONCAT CPACK_PACKAGE_DESCRIPTION
  "Flashes a firmware image into the STM32 of an engine control unit through the\n"
  "serial bootloader and the ECU's MCP2221 USB bridge, or into a bare STM32 board\n"
  "over USB DFU with dfu-util, and erases it. Imports the maker's firmware packs\n"
  "and changes the ignition options kept in the bridge. A windowed program (French\n"
  "or English) and a command-line flasher.")
set(CPACK_PACKAGE_HOMEPAGE_URL "${TOVAN_COMPANY_URL}")
set(CPACK_PACKAGE_INSTALL_DIRECTORY "TOVAN Programmer")
set(CPACK_STRIP_FILES TRUE)

if(WIN32)
  if(MSVC)
    # The vcpkg libraries (and, through them, Qt's own dependencies) beside the programs; the system's
    # DLLs stay out.
    install(TARGETS ${_shipped_programs} RUNTIME_DEPENDENCY_SET tovan_runtime
            RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
    set(_dll_dirs "")
    if(DEFINED VCPKG_INSTALLED_DIR AND DEFINED VCPKG_TARGET_TRIPLET)
      list(APPEND _dll_dirs "${VCPKG_INSTALLED_DIR}/${VCPKG_TARGET_TRIPLET}/bin")
    endif()
    if(DEFINED QT6_INSTALL_PREFIX)
      list(APPEND _dll_dirs "${QT6_INSTALL_PREFIX}/${QT6_INSTALL_BINS}")
    endif()
    foreach(prefix IN LISTS CMAKE_PREFIX_PATH)
      list(APPEND _dll_dirs "${prefix}/bin")
    endforeach()
    install(RUNTIME_DEPENDENCY_SET tovan_runtime DESTINATION ${CMAKE_INSTALL_BINDIR}
            PRE_EXCLUDE_REGEXES "[Aa][Pp][Ii]-[Mm][Ss]-.*" "[Ee][Xx][Tt]-[Mm][Ss]-.*"
            POST_EXCLUDE_REGEXES ".*[Ss][Yy][Ss][Tt][Ee][Mm]32/.*"
            DIRECTORIES ${_dll_dirs})
    # The Microsoft C++ runtime, app-local.
    set(CMAKE_INSTALL_SYSTEM_RUNTIME_DESTINATION ${CMAKE_INSTALL_BINDIR})
    include(InstallRequiredSystemLibraries)
    # Qt's libraries and the plugins the window loads (platform, styles, image formats with the ICO
    # reader, TLS), laid out by windeployqt with a qt.conf; and Qt's own translations (qtbase_fr.qm...),
    # which give the message boxes' standard buttons and Qt's dialogs the interface language.
    if(TARGET tovan-programmer)
      if(Qt6_VERSION VERSION_GREATER_EQUAL 6.5)
        qt_generate_deploy_app_script(TARGET tovan-programmer OUTPUT_SCRIPT _qt_deploy_script
                                      NO_COMPILER_RUNTIME)
      else()
        qt_generate_deploy_app_script(TARGET tovan-programmer FILENAME_VARIABLE _qt_deploy_script)
      endif()
      install(SCRIPT ${_qt_deploy_script})
    endif()
  else()
    # mingw-w64 (the cross build on Debian): no windeployqt; the same layout from our own rules.
    install(TARGETS ${_shipped_programs} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
    include(${PROJECT_SOURCE_DIR}/cmake/WindowsDeploy.cmake)
  endif()
  # dfu-util with its libusb and licence, and the WinUSB driver installer the setup runs when it is there
  # (tools/README.md).
  install(FILES ${TOVAN_SHIPPED_TOOLS} DESTINATION ${TOVAN_INSTALL_RESOURCE_DIR}/tools)
  # The licences of the libraries beside the programs; check_tools.cmake refuses an installer without them.
  if(IS_DIRECTORY "${TOVAN_LICENSES_DIR}")
    install(DIRECTORY "${TOVAN_LICENSES_DIR}/" DESTINATION ${TOVAN_INSTALL_RESOURCE_DIR}/licenses
            FILES_MATCHING PATTERN "*.txt")
  endif()

  set(CPACK_GENERATOR NSIS)
  set(CPACK_PACKAGE_NAME "TOVAN Programmer")
  set(CPACK_PACKAGE_FILE_NAME "tovan-programmer-${PROJECT_VERSION}-setup")
  set(CPACK_PACKAGE_EXECUTABLES "tovan-programmer" "TOVAN Programmer") # the Start-menu entry
  set(CPACK_NSIS_INSTALL_ROOT "$PROGRAMFILES64")
  set(CPACK_NSIS_DISPLAY_NAME "TOVAN Programmer")
  set(CPACK_NSIS_PACKAGE_NAME "TOVAN Programmer ${PROJECT_VERSION}")
  set(CPACK_NSIS_MUI_ICON "${PROJECT_SOURCE_DIR}/assets/logo.ico")
  set(CPACK_NSIS_MUI_UNIICON "${PROJECT_SOURCE_DIR}/assets/logo.ico")
  set(CPACK_NSIS_INSTALLED_ICON_NAME "${CMAKE_INSTALL_BINDIR}\\tovan-programmer.exe")
  set(CPACK_NSIS_URL_INFO_ABOUT "${TOVAN_COMPANY_URL}")
  set(CPACK_NSIS_ENABLE_UNINSTALL_BEFORE_INSTALL ON)
  if(NOT MSVC)
    set(CPACK_NSIS_EXECUTABLE "${PROJECT_SOURCE_DIR}/packaging/windows/makensis-amd64") # a 64-bit installer
  endif()
  if("wdi-simple.exe" IN_LIST TOVAN_SHIPPED_TOOL_NAMES)
    file(TO_NATIVE_PATH "${PROJECT_SOURCE_DIR}/packaging/windows/stm32_dfu_driver.nsh" _driver_step)
    set(CPACK_NSIS_EXTRA_INSTALL_COMMANDS "!include \"${_driver_step}\"")
  endif()
  # No installer without dfu-util and its licence (and the driver installer's, when it ships), nor without
  # the licence of each library staged beside the programs.
  set(CPACK_PRE_BUILD_SCRIPTS "${PROJECT_SOURCE_DIR}/packaging/windows/check_tools.cmake")
else()
  install(TARGETS ${_shipped_programs} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
  if(TARGET tovan-programmer)
    install(FILES packaging/linux/tovan-programmer.desktop DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)
    install(FILES assets/emblem-256.png DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/256x256/apps
            RENAME tovan-programmer.png)
  endif()
  # udev reads /usr/lib/udev/rules.d (the package's prefix); a /usr/local install needs the file copied
  # to /etc/udev/rules.d.
  install(FILES packaging/linux/70-tovan-programmer.rules DESTINATION lib/udev/rules.d)

  set(CPACK_GENERATOR DEB)
  set(CPACK_PACKAGE_NAME tovan-programmer)
  set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
  set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
  set(CPACK_DEBIAN_PACKAGE_RELEASE 1)
  set(CPACK_DEBIAN_PACKAGE_SECTION electronics)
  # The distribution's Qt, hidapi and libzip, as dpkg-shlibdeps finds them in the programs, and
  # its dfu-util, which the generic USB mode runs, and Qt's own translations (the boxes' standard buttons in
  # French).
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
  set(CPACK_DEBIAN_PACKAGE_DEPENDS "dfu-util, qt6-translations-l10n")
  set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA "${PROJECT_SOURCE_DIR}/packaging/linux/postinst")
  set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION TRUE)
endif()

include(CPack)
