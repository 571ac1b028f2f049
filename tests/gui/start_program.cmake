# Runs the windowed program on the offscreen platform until its window is shown, and fails unless it
# printed "shown" and ended with status 0.
set(ENV{QT_QPA_PLATFORM} offscreen)
set(ENV{APPDATA} "${APPDATA}")
file(MAKE_DIRECTORY "${APPDATA}")
execute_process(COMMAND "${PROGRAM}" RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err TIMEOUT 60)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "exit status ${status}\n${out}\n${err}")
endif()
if(NOT out STREQUAL "shown\n")
  message(FATAL_ERROR "unexpected output: '${out}'\n${err}")
endif()
