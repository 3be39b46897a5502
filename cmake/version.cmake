# VIMU_VERSION, the version the programs, manual pages and pkg-config file
# show: given on the command line (the Debian package gives its own), else
# what scripts/version.sh says of this tree (a release, or one after it
# naming the commit), else PROJECT_VERSION. In a git tree, a new commit
# checked out makes the build configure again.
if(NOT VIMU_VERSION)
  execute_process(COMMAND sh ${PROJECT_SOURCE_DIR}/scripts/version.sh
    OUTPUT_VARIABLE VIMU_VERSION OUTPUT_STRIP_TRAILING_WHITESPACE
    ERROR_VARIABLE version_error RESULT_VARIABLE version_status)
  if(NOT version_status EQUAL 0 OR NOT VIMU_VERSION)
    message(WARNING "scripts/version.sh: ${version_error}; the version is ${PROJECT_VERSION}")
    set(VIMU_VERSION ${PROJECT_VERSION})
  endif()
  execute_process(COMMAND git -C ${PROJECT_SOURCE_DIR} rev-parse --git-path HEAD --git-path packed-refs
      --symbolic-full-name HEAD
    OUTPUT_VARIABLE git_paths OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET RESULT_VARIABLE git_status)
  if(git_status EQUAL 0)
    string(REPLACE "\n" ";" git_paths "${git_paths}")
    list(GET git_paths 0 head_file)
    list(GET git_paths 1 packed_refs)
    list(GET git_paths 2 head_ref)
    set(watched ${head_file} ${packed_refs})
    if(head_ref MATCHES "^refs/")
      execute_process(COMMAND git -C ${PROJECT_SOURCE_DIR} rev-parse --git-path ${head_ref}
        OUTPUT_VARIABLE ref_file OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
      list(APPEND watched ${ref_file})
    endif()
    foreach(file IN LISTS watched)
      if(NOT IS_ABSOLUTE "${file}")
        set(file "${PROJECT_SOURCE_DIR}/${file}")
      endif()
      if(EXISTS "${file}")
        set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${file}")
      endif()
    endforeach()
  endif()
elseif(NOT VIMU_VERSION MATCHES "^[0-9][A-Za-z0-9.+~]*$")
  message(FATAL_ERROR "VIMU_VERSION '${VIMU_VERSION}' is no version")
endif()
message(STATUS "vimumngdaemon version ${VIMU_VERSION}")
