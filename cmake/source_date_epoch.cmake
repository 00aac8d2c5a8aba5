# The firmware's build time (its banner and its clock at power-up).
#
# ev40_source_date_epoch(<var>) sets <var> to seconds since 1970 (UTC), or to
# "" for the time of each build, from, in this order:
#   EV40_SOURCE_DATE_EPOCH   a number, or "now" for the time of each build
#   $ENV{SOURCE_DATE_EPOCH}  as reproducible builds set it
#   the last commit's time   when the sources are a git checkout, so the same
#                            checkout always gives the same image
#   ""                       otherwise (a source tree without git)
# With the commit's time, a new commit or checkout configures again.
function(ev40_source_date_epoch out)
  set(value "${EV40_SOURCE_DATE_EPOCH}")
  if(value STREQUAL "now")
    set(${out} "" PARENT_SCOPE)
    return()
  endif()
  if(value STREQUAL "" AND DEFINED ENV{SOURCE_DATE_EPOCH})
    set(value "$ENV{SOURCE_DATE_EPOCH}")
  endif()
  if(value STREQUAL "")
    find_package(Git QUIET)
    if(GIT_FOUND)
      execute_process(COMMAND "${GIT_EXECUTABLE}" -C "${PROJECT_SOURCE_DIR}" log -1 --format=%ct
                      OUTPUT_VARIABLE value OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE rc ERROR_QUIET)
      if(rc EQUAL 0)
        execute_process(COMMAND "${GIT_EXECUTABLE}" -C "${PROJECT_SOURCE_DIR}" rev-parse --absolute-git-dir
                        OUTPUT_VARIABLE gitdir OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
        foreach(f HEAD logs/HEAD)
          if(EXISTS "${gitdir}/${f}")
            set_property(DIRECTORY "${PROJECT_SOURCE_DIR}" APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${gitdir}/${f}")
          endif()
        endforeach()
      else()
        set(value "")
      endif()
    endif()
  endif()
  if(NOT value STREQUAL "" AND NOT value MATCHES "^[0-9]+$")
    message(FATAL_ERROR "the firmware's build time must be seconds since 1970 or \"now\", got '${value}'")
  endif()
  set(${out} "${value}" PARENT_SCOPE)
endfunction()
