# What the installed Windows programs need beside them when they are cross-built with mingw-w64 (where Qt's
# windeployqt does not exist): the DLLs they import, found in the SDK's and the compiler's folders only (so
# nothing comes from the build machine's Wine or system folders), the Qt plugins the window loads, and Qt's
# own French and English translations. plugins\ and translations\ sit beside bin\, as on the MSVC route; a
# qt.conf beside the programs makes bin\.. Qt's prefix (this SDK's Qt looks for them in its own build prefix
# otherwise, and the window would not start on another machine).

# Where the DLLs may come from: the SDK's bin\ folders and the compiler's runtime (libstdc++, libgcc,
# libwinpthread).
set(_deploy_dirs "")
foreach(prefix IN LISTS CMAKE_PREFIX_PATH)
  list(APPEND _deploy_dirs "${prefix}/bin")
endforeach()
foreach(runtime libstdc++-6.dll libgcc_s_seh-1.dll libwinpthread-1.dll)
  execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=${runtime}
                  OUTPUT_VARIABLE _runtime_path OUTPUT_STRIP_TRAILING_WHITESPACE)
  if(IS_ABSOLUTE "${_runtime_path}" AND EXISTS "${_runtime_path}")
    get_filename_component(_runtime_dir "${_runtime_path}" DIRECTORY)
    list(APPEND _deploy_dirs "${_runtime_dir}")
  endif()
endforeach()
list(REMOVE_DUPLICATES _deploy_dirs)

# The plugins the window loads: the Windows platform, the native style, the ICO reader (the window's icon)
# and the TLS back-end (the firmware import's HTTPS).
set(_plugins "")
foreach(plugin_target IN ITEMS Qt6::QWindowsIntegrationPlugin Qt6::QWindowsVistaStylePlugin Qt6::QICOPlugin
                               Qt6::QSchannelBackendPlugin)
  if(NOT TARGET ${plugin_target})
    message(FATAL_ERROR "${plugin_target} is missing from the Qt of the SDK: the window cannot run without it")
  endif()
  get_target_property(_type ${plugin_target} QT_PLUGIN_TYPE)
  if(NOT _type)
    # Qt 6.4 records the type in the plugin's own CMake file only by its folder.
    get_target_property(_location ${plugin_target} IMPORTED_LOCATION_RELEASE)
    if(NOT _location)
      get_target_property(_location ${plugin_target} IMPORTED_LOCATION)
    endif()
    get_filename_component(_type_dir "${_location}" DIRECTORY)
    get_filename_component(_type "${_type_dir}" NAME)
  endif()
  install(FILES "$<TARGET_FILE:${plugin_target}>" DESTINATION plugins/${_type})
  list(APPEND _plugins "plugins/${_type}/$<TARGET_FILE_NAME:${plugin_target}>")
endforeach()

file(WRITE "${CMAKE_BINARY_DIR}/deploy/qt.conf" "[Paths]\nPrefix = ..\n")
install(FILES "${CMAKE_BINARY_DIR}/deploy/qt.conf" DESTINATION ${CMAKE_INSTALL_BINDIR})

# Qt's translations: the message boxes' standard buttons (Oui/Non/Annuler) and Qt's dialogs. The .qm files
# are the same on every system; Debian's qt6-translations-l10n has them.
find_file(TOVAN_QTBASE_FR_QM qtbase_fr.qm
          PATHS /usr/share/qt6/translations "${QT6_INSTALL_PREFIX}/${QT6_INSTALL_TRANSLATIONS}"
          NO_CMAKE_FIND_ROOT_PATH NO_DEFAULT_PATH)
if(NOT TOVAN_QTBASE_FR_QM)
  message(FATAL_ERROR "qtbase_fr.qm not found (Debian: qt6-translations-l10n; run scripts/install-deps)")
endif()
get_filename_component(_qm_dir "${TOVAN_QTBASE_FR_QM}" DIRECTORY)
install(FILES "${_qm_dir}/qtbase_fr.qm" "${_qm_dir}/qtbase_en.qm" DESTINATION translations)

# The imported DLLs of the programs and plugins, resolved at install time in the folders above only. What is
# not found there must be Windows' own; anything else stops the install with its name.
string(JOIN ";" _dirs_text ${_deploy_dirs})
string(JOIN ";" _plugins_text ${_plugins})
set(_programs_text "")
foreach(program IN LISTS _shipped_programs)
  string(APPEND _programs_text " \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}/$<TARGET_FILE_NAME:${program}>\"")
endforeach()
install(CODE "
  set(_dirs \"${_dirs_text}\")
  set(_plugins \"${_plugins_text}\")
  list(TRANSFORM _plugins PREPEND \"\${CMAKE_INSTALL_PREFIX}/\")
  # Windows' own libraries, which every Windows has in System32.
  set(_windows_dlls advapi32 bcrypt comctl32 comdlg32 crypt32 d3d11 d3d12 d3d9 dwmapi dwrite dxgi gdi32 imm32
      iphlpapi kernel32 msvcrt mpr ncrypt netapi32 ole32 oleaut32 opengl32 secur32 setupapi cfgmgr32 shell32
      shlwapi user32 userenv uxtheme version winmm winspool ws2_32 wtsapi32 authz dnsapi hid usp10 rpcrt4
      normaliz shcore dbghelp d2d1 dcomp propsys runtimeobject ntdll psapi powrprof combase wininet winhttp
      wldap32 credui cryptui msimg32 oleacc)
  # DLL names are compared without case, as Windows does; the SDK's files keep theirs (Qt6Core.dll).
  set(_available \"\")
  foreach(dir IN LISTS _dirs)
    file(GLOB _found \"\${dir}/*.dll\")
    list(APPEND _available \${_found})
  endforeach()
  set(_executables ${_programs_text})
  set(_libraries \${_plugins})
  set(_done \"\")
  while(_executables OR _libraries)
    file(GET_RUNTIME_DEPENDENCIES
      EXECUTABLES \${_executables}
      LIBRARIES \${_libraries}
      DIRECTORIES \${_dirs}
      PRE_EXCLUDE_REGEXES \"^[Aa][Pp][Ii]-[Mm][Ss]-.*\" \"^[Ee][Xx][Tt]-[Mm][Ss]-.*\"
      RESOLVED_DEPENDENCIES_VAR _resolved
      UNRESOLVED_DEPENDENCIES_VAR _unresolved
      CONFLICTING_DEPENDENCIES_PREFIX _conflict)
    set(_executables \"\")
    set(_libraries \"\")
    foreach(dll IN LISTS _unresolved)
      string(TOLOWER \"\${dll}\" _name)
      set(_match \"\")
      foreach(candidate IN LISTS _available)
        get_filename_component(_candidate_name \"\${candidate}\" NAME)
        string(TOLOWER \"\${_candidate_name}\" _candidate_name)
        if(_candidate_name STREQUAL _name)
          set(_match \"\${candidate}\")
          break()
        endif()
      endforeach()
      if(_match)
        list(APPEND _resolved \"\${_match}\")
        continue()
      endif()
      string(REGEX REPLACE \"\\\\.dll$\" \"\" _name \"\${_name}\")
      list(FIND _windows_dlls \"\${_name}\" _known) # no IN_LIST: the install script runs under the old policies
      if(_known EQUAL -1)
        message(FATAL_ERROR \"\${dll} is imported by the programs but is neither in the SDK nor part of Windows\")
      endif()
    endforeach()
    foreach(dll IN LISTS _resolved)
      list(FIND _done \"\${dll}\" _seen)
      if(_seen EQUAL -1)
        list(APPEND _done \"\${dll}\")
        file(INSTALL \"\${dll}\" DESTINATION \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}\")
        list(APPEND _libraries \"\${dll}\") # its own imports, in the next round
      endif()
    endforeach()
  endwhile()
")
