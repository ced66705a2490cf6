# corvex_version_block(SOURCE_DIR VAR): VAR = the FILEVERSION of the driver's version block
# (resources/version.rc), as 4.0.0.0.
function(corvex_version_block source_dir var)
  file(STRINGS ${source_dir}/resources/version.rc line REGEX "^FILEVERSION ")
  string(REGEX MATCH "([0-9]+),([0-9]+),([0-9]+),([0-9]+)" found "${line}")
  if(NOT found)
    message(FATAL_ERROR "resources/version.rc has no FILEVERSION a,b,c,d")
  endif()
  set(${var} "${CMAKE_MATCH_1}.${CMAKE_MATCH_2}.${CMAKE_MATCH_3}.${CMAKE_MATCH_4}" PARENT_SCOPE)
endfunction()
