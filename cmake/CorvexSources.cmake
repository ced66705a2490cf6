# Every .cpp of a folder belongs to its target: folders are owned by one layer each,
# so a new file needs no edit of a shared list.
set(CORVEX_WARNINGS -Wall -Wextra -Wno-unused-parameter -Wno-missing-field-initializers)

function(corvex_glob out)
  set(result)
  foreach(folder IN LISTS ARGN)
    file(GLOB sources CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/${folder}/*.cpp)
    list(APPEND result ${sources})
  endforeach()
  set(${out} ${result} PARENT_SCOPE)
endfunction()
