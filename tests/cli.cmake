# The command-line flasher's tests run the real program.
if(TARGET test_cli AND TARGET tovan-programmer-cli)
  target_compile_definitions(test_cli PRIVATE TOVAN_CLI_PATH="$<TARGET_FILE:tovan-programmer-cli>")
  add_dependencies(test_cli tovan-programmer-cli)
  # The generic USB system's runs reach the simulated DFU chips through the real dfu-util.
  if(TARGET dfuse_sim_usb)
    target_compile_definitions(test_cli PRIVATE DFUSE_SIM_LIBUSB_DIR="$<TARGET_FILE_DIR:dfuse_sim_usb>")
    target_link_libraries(test_cli PRIVATE dfuse_sim_state)
    add_dependencies(test_cli dfuse_sim_usb)
  endif()
endif()

# Every way the command line ends, against a whole simulated ECU: the program as built loads the stand-in
# hidapi, which reaches the test's simulated bridge (Linux only, like the stand-in).
if(TARGET tovan-programmer-cli AND TARGET hid_sim_hidapi)
  add_executable(test_cli_signals test_cli_signals.cpp)
  target_link_libraries(test_cli_signals PRIVATE tovan_test_main tovan_sim hid_sim_socket)
  target_compile_definitions(test_cli_signals PRIVATE TOVAN_CLI_PATH="$<TARGET_FILE:tovan-programmer-cli>"
                                                      HIDAPI_STANDIN_DIR="$<TARGET_FILE_DIR:hid_sim_hidapi>")
  add_dependencies(test_cli_signals tovan-programmer-cli hid_sim_hidapi)
  if(TARGET dfuse_sim_usb)
    target_compile_definitions(test_cli_signals PRIVATE DFUSE_SIM_LIBUSB_DIR="$<TARGET_FILE_DIR:dfuse_sim_usb>")
    target_link_libraries(test_cli_signals PRIVATE dfuse_sim_state)
    add_dependencies(test_cli_signals dfuse_sim_usb)
  endif()
  gtest_discover_tests(test_cli_signals DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
    PROPERTIES ENVIRONMENT "QT_QPA_PLATFORM=offscreen")
endif()
