# The date of the source: the last commit's time, so that the man page and the
# packages carry the same date however often, wherever and whenever they are
# built. Outside a git checkout, SOURCE_DATE_EPOCH from the environment is used,
# and only failing that the time of the build.
#   SOURCE_DATE_EPOCH     seconds since 1970, UTC
#   USBREPORT_DATE        2026-12-15
#   USBREPORT_RFC2822     Tue, 15 Dec 2026 18:51:42 +0000
find_package(Git QUIET)
set(SOURCE_DATE_EPOCH "")
if(GIT_FOUND)
  execute_process(COMMAND ${GIT_EXECUTABLE} -C ${PROJECT_SOURCE_DIR} log -1 --format=%ct
                  OUTPUT_VARIABLE SOURCE_DATE_EPOCH OUTPUT_STRIP_TRAILING_WHITESPACE
                  ERROR_QUIET RESULT_VARIABLE _git_result)
  if(NOT _git_result EQUAL 0)
    set(SOURCE_DATE_EPOCH "")
  endif()
endif()
if(SOURCE_DATE_EPOCH STREQUAL "" AND DEFINED ENV{SOURCE_DATE_EPOCH})
  set(SOURCE_DATE_EPOCH "$ENV{SOURCE_DATE_EPOCH}")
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
