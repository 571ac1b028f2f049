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
