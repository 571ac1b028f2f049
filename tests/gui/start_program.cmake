# Runs the windowed program on the offscreen platform until its window is shown, and fails unless it
# printed "shown" and ended with status 0.
set(ENV{QT_QPA_PLATFORM} offscreen)
set(ENV{APPDATA} "${APPDATA}")
file(MAKE_DIRECTORY "${APPDATA}")
# EMULATOR runs a cross-built program (Wine for the Windows build); empty for a native build. Wine hands no
# QT_ variable to a Windows program: the platform is then named on the command line.
set(platform_args "")
if(EMULATOR)
  set(platform_args -platform offscreen)
endif()
execute_process(COMMAND ${EMULATOR} "${PROGRAM}" ${platform_args} RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err TIMEOUT 60)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "exit status ${status}\n${out}\n${err}")
endif()
string(REPLACE "\r\n" "\n" out "${out}") # a Windows console's line end
if(NOT out STREQUAL "shown\n")
  message(FATAL_ERROR "unexpected output: '${out}'\n${err}")
endif()
