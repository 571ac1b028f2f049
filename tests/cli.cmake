# The command-line flasher's tests run the real program.
if(TARGET test_cli AND TARGET tovan-programmer-cli)
  target_compile_definitions(test_cli PRIVATE TOVAN_CLI_PATH="$<TARGET_FILE:tovan-programmer-cli>")
  add_dependencies(test_cli tovan-programmer-cli)
endif()
