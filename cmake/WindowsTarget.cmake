# The real target: CORVEX32.DLL, the driver folders built against the real platform
# headers, with the resources compiled by windres from the same corvex32.rc.
#
# The image has no load-time entry routine and no C run-time start-up: the driver does
# all its set-up at DRV_LOAD. It imports only system libraries that NT 4.0 ships.
enable_language(RC)

set(DRIVER_SOURCES)
foreach(folder IN LISTS CORVEX_DRIVER_FOLDERS)
  corvex_glob(folder_sources ${folder})
  list(APPEND DRIVER_SOURCES ${folder_sources})
endforeach()

add_library(corvex32 SHARED ${DRIVER_SOURCES} resources/corvex32.rc resources/corvex32.def)
set_target_properties(corvex32 PROPERTIES PREFIX "" OUTPUT_NAME CORVEX32 SUFFIX ".DLL")
target_include_directories(corvex32 PRIVATE ${PROJECT_SOURCE_DIR})
target_compile_definitions(corvex32 PRIVATE UNICODE _UNICODE)
target_compile_options(corvex32 PRIVATE
  $<$<COMPILE_LANGUAGE:CXX>:${CORVEX_WARNINGS} -Werror -fno-exceptions -fno-rtti
  -fno-asynchronous-unwind-tables -fno-stack-protector>)
# windres does not report the files that corvex32.rc includes or embeds: depend on them all.
file(GLOB RESOURCE_INPUTS CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/resources/*)
list(FILTER RESOURCE_INPUTS EXCLUDE REGEX "(CMakeLists.txt|corvex32\\.rc|\\.def)$")
list(APPEND RESOURCE_INPUTS ${PROJECT_SOURCE_DIR}/platform/w32/langids.h)  # from rcnames.h
set_source_files_properties(resources/corvex32.rc PROPERTIES
  COMPILE_OPTIONS "-I${PROJECT_SOURCE_DIR}/resources"
  OBJECT_DEPENDS "${RESOURCE_INPUTS}")
target_link_options(corvex32 PRIVATE -nostdlib -Wl,--entry=0 -Wl,--enable-stdcall-fixup
  -Wl,--no-insert-timestamp -Wl,--exclude-all-symbols)
target_link_libraries(corvex32 PRIVATE kernel32 user32 advapi32 winmm msvcrt gcc)

# The host program and the kernel driver that run the DLL under Wine.
add_subdirectory(win32)
