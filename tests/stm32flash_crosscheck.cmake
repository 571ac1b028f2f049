# The bootloader simulator checked against a real AN3155 client, Debian's stm32flash, over a
# pseudo-terminal (POSIX only). stm32flash reaches the pty as /dev/tty and locks that one device node,
# so two such runs cannot overlap: they share the resource lock "stm32flash_dev_tty".
if(UNIX AND TARGET stm32-sim)
  foreach(model f405 f103 h743 g474)
    add_test(NAME stm32flash_crosscheck_${model}
             COMMAND bash ${CMAKE_CURRENT_SOURCE_DIR}/scripts/stm32_crosscheck.sh $<TARGET_FILE:stm32-sim> ${model})
    set_tests_properties(stm32flash_crosscheck_${model} PROPERTIES TIMEOUT 300 RESOURCE_LOCK stm32flash_dev_tty)
  endforeach()
endif()
