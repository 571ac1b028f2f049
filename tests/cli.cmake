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
