# The date of the source, so that the man page and the packages carry the same
# date however often, wherever and whenever they are built:
#  1. SOURCE_DATE_EPOCH from the environment, when whoever builds has set it
#     (the reproducible-builds convention; dpkg-buildpackage sets it, and the
#     package build passes the outer build's date down this way);
#  2. else the time of the last commit of this project's own git repository,
#     never that of a repository the source merely sits inside (an unpacked
#     tarball or an exported copy under someone else's checkout);
#  3. else the time of the build.
#   SOURCE_DATE_EPOCH     seconds since 1970, UTC
#   USBREPORT_DATE        2026-12-15
#   USBREPORT_RFC2822     Tue, 15 Dec 2026 18:51:42 +0000
set(SOURCE_DATE_EPOCH "$ENV{SOURCE_DATE_EPOCH}")
if(NOT SOURCE_DATE_EPOCH STREQUAL "" AND NOT SOURCE_DATE_EPOCH MATCHES "^[0-9]+$")
  message(FATAL_ERROR "SOURCE_DATE_EPOCH is '${SOURCE_DATE_EPOCH}', not a number of seconds")
endif()

if(SOURCE_DATE_EPOCH STREQUAL "")
  find_package(Git QUIET)
  if(GIT_FOUND)
    execute_process(COMMAND ${GIT_EXECUTABLE} -C ${PROJECT_SOURCE_DIR} rev-parse --show-toplevel
                    OUTPUT_VARIABLE _git_top OUTPUT_STRIP_TRAILING_WHITESPACE
                    ERROR_QUIET RESULT_VARIABLE _git_result)
    if(_git_result EQUAL 0)
      file(REAL_PATH "${_git_top}" _git_top)
      file(REAL_PATH "${PROJECT_SOURCE_DIR}" _source_top)
      if(_git_top STREQUAL _source_top)
        execute_process(COMMAND ${GIT_EXECUTABLE} -C ${PROJECT_SOURCE_DIR} log -1 --format=%ct
                        OUTPUT_VARIABLE SOURCE_DATE_EPOCH OUTPUT_STRIP_TRAILING_WHITESPACE
                        ERROR_QUIET RESULT_VARIABLE _git_result)
        if(NOT _git_result EQUAL 0 OR NOT SOURCE_DATE_EPOCH MATCHES "^[0-9]+$")
          set(SOURCE_DATE_EPOCH "")
        endif()
      endif()
    endif()
  endif()
endif()

if(SOURCE_DATE_EPOCH STREQUAL "")
  string(TIMESTAMP SOURCE_DATE_EPOCH "%s" UTC)
endif()

# string(TIMESTAMP) formats SOURCE_DATE_EPOCH from the environment when it is set.
set(_saved_epoch "$ENV{SOURCE_DATE_EPOCH}")
set(ENV{SOURCE_DATE_EPOCH} "${SOURCE_DATE_EPOCH}")
string(TIMESTAMP USBREPORT_DATE "%Y-%m-%d" UTC)
string(TIMESTAMP USBREPORT_RFC2822 "%a, %d %b %Y %H:%M:%S +0000" UTC)
set(ENV{SOURCE_DATE_EPOCH} "${_saved_epoch}")
