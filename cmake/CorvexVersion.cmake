# Writes corvex_version.h: the version of the driver's version block (resources/version.rc)
# and the commit the build was made from, rewritten only when either changed.
#   cmake -DSOURCE_DIR=... -DOUTPUT=... -P CorvexVersion.cmake
include(${CMAKE_CURRENT_LIST_DIR}/CorvexVersionBlock.cmake)
corvex_version_block(${SOURCE_DIR} version)
execute_process(COMMAND git -C ${SOURCE_DIR} rev-parse --short=12 HEAD
  OUTPUT_VARIABLE commit OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET RESULT_VARIABLE failed)
if(failed OR commit STREQUAL "")
  set(commit "unknown")
else()
  execute_process(COMMAND git -C ${SOURCE_DIR} status --porcelain --untracked-files=no
    OUTPUT_VARIABLE changes OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
  if(NOT changes STREQUAL "")
    string(APPEND commit ", with changes")
  endif()
endif()
set(text "// Written by cmake/CorvexVersion.cmake.\n#define CORVEX_VERSION \"${version}\"\n#define CORVEX_COMMIT \"${commit}\"\n")
if(EXISTS ${OUTPUT})
  file(READ ${OUTPUT} old)
endif()
if(NOT old STREQUAL text)
  file(WRITE ${OUTPUT} "${text}")
endif()
