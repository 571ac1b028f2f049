# Run by CPack once the installer's files are staged, before it makes the installer: without dfu-util the
# generic USB mode cannot work, without wdi-simple the setup cannot bind WinUSB to the DFU bootloader, and
# both are shipped with their licences. tools/README.md says where they come from.
foreach(file dfu-util.exe dfu-util-COPYING.txt wdi-simple.exe libwdi-COPYING.txt)
  if(NOT EXISTS "${CPACK_TEMPORARY_DIRECTORY}/tools/${file}")
    message(FATAL_ERROR "tools/${file} is missing: put it in the source tree's tools/ folder (see "
                        "tools/README.md), configure again and run cpack again.")
  endif()
endforeach()
