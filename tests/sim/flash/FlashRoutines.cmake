# The small Thumb routines that the flash model tests run on an emulated core: assembled from
# flash/routines/*.S into raw images in the build tree, found by the tests through
# OSTRELLA_FLASH_ROUTINES_DIR. The real vendor algorithms are read from ELF with libelf.
if(TARGET sim_tests)
  find_program(OSTRELLA_ARM_AS arm-none-eabi-as REQUIRED)
  find_program(OSTRELLA_ARM_LD arm-none-eabi-ld REQUIRED)
  find_program(OSTRELLA_ARM_OBJCOPY arm-none-eabi-objcopy REQUIRED)

  set(flash_routine_dir ${CMAKE_CURRENT_BINARY_DIR}/flash_routines)
  file(GLOB flash_routine_sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_LIST_DIR}/routines/*.S)
  set(flash_routine_images)
  foreach(source IN LISTS flash_routine_sources)
    get_filename_component(name ${source} NAME_WE)
    set(image ${flash_routine_dir}/${name}.bin)
    add_custom_command(
      OUTPUT ${image}
      COMMAND ${CMAKE_COMMAND} -E make_directory ${flash_routine_dir}
      COMMAND ${OSTRELLA_ARM_AS} -mthumb -o ${flash_routine_dir}/${name}.o ${source}
      COMMAND ${OSTRELLA_ARM_LD} -Ttext=0x20000000 -e start -o ${flash_routine_dir}/${name}.elf
              ${flash_routine_dir}/${name}.o
      COMMAND ${OSTRELLA_ARM_OBJCOPY} -O binary ${flash_routine_dir}/${name}.elf ${image}
      DEPENDS ${source}
      COMMENT "Assembling flash routine ${name}"
      VERBATIM)
    list(APPEND flash_routine_images ${image})
  endforeach()
  add_custom_target(sim_flash_routines DEPENDS ${flash_routine_images})
  add_dependencies(sim_tests sim_flash_routines)
  target_compile_definitions(sim_tests PRIVATE OSTRELLA_FLASH_ROUTINES_DIR="${flash_routine_dir}")
  target_link_libraries(sim_tests PRIVATE PkgConfig::LIBELF)
endif()
