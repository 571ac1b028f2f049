# Run by CPack once the installer's files are staged, before it makes the installer: without dfu-util the
# generic USB mode cannot work, and what is shipped goes with its licence. wdi-simple (which binds WinUSB to
# the DFU bootloader during the setup) is optional; when it ships, its licence does too. tools/README.md says
# where they come from.
set(required dfu-util.exe dfu-util-COPYING.txt)
if(EXISTS "${CPACK_TEMPORARY_DIRECTORY}/tools/wdi-simple.exe")
  list(APPEND required libwdi-COPYING.txt)
endif()
foreach(file IN LISTS required)
  if(NOT EXISTS "${CPACK_TEMPORARY_DIRECTORY}/tools/${file}")
    message(FATAL_ERROR "tools/${file} is missing: put it in the tools/ folder (see tools/README.md), "
                        "configure again and run cpack again.")
  endif()
endforeach()

# The libraries installed beside the programs, each with its licence in licenses/ (the names of both build
# routes: mingw-w64's lib*.dll, vcpkg's without the prefix).
set(licence_of
  "bin/Qt6Core.dll=Qt-LGPL-3.0.txt,Qt-GPL-3.0.txt"
  "bin/libhidapi.dll|bin/hidapi.dll=hidapi-LICENSE.txt,hidapi-LICENSE-bsd.txt"
  "bin/libzip.dll|bin/zip.dll=libzip-LICENSE.txt"
  "tools/libusb-1.0.dll|bin/libusb-1.0.dll=libusb-COPYING.txt"
  "bin/libwinpthread-1.dll|tools/libwinpthread-1.dll=mingw-w64-runtime-copyright.txt"
  "bin/libstdc++-6.dll|bin/libgcc_s_seh-1.dll=gcc-runtime-copyright.txt")
foreach(entry IN LISTS licence_of)
  string(REPLACE "=" ";" parts "${entry}")
  list(GET parts 0 shipped_as)
  list(GET parts 1 licences)
  string(REPLACE "|" ";" shipped_as "${shipped_as}")
  string(REPLACE "," ";" licences "${licences}")
  set(shipped "")
  foreach(library IN LISTS shipped_as)
    if(EXISTS "${CPACK_TEMPORARY_DIRECTORY}/${library}")
      set(shipped "${library}")
    endif()
  endforeach()
  foreach(licence IN LISTS licences)
    if(shipped AND NOT EXISTS "${CPACK_TEMPORARY_DIRECTORY}/licenses/${licence}")
      message(FATAL_ERROR "${shipped} ships without its licence: put ${licence} in the licences' folder "
                          "(TOVAN_LICENSES_DIR, see tools/README.md), configure again and run cpack again.")
    endif()
  endforeach()
endforeach()
