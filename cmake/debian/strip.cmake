# Run by CPack on the staged package tree, after CPack's own strip: drops the
# compiler's .comment and the plain .note section from the executables, as
# Debian's packaging tools do.
file(GLOB_RECURSE executables "${CPACK_TEMPORARY_DIRECTORY}/*/bin/*")
foreach(exe IN LISTS executables)
  execute_process(COMMAND "${CPACK_VORNEL_OBJCOPY}" --remove-section=.comment --remove-section=.note
                          "${exe}" COMMAND_ERROR_IS_FATAL ANY)
endforeach()
