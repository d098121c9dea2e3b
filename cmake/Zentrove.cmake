# Build conventions: one static library per source folder, one test executable
# per test folder. Sources are the folder's own *.cpp files (not recursive).

# zt_library(<target> [LIBS <libs...>])
#   Static library from the *.cpp/*.h files of the current folder. The
#   repository root is on the include path, so headers are included as
#   "platform/dispatch/Dispatch.h".
function(zt_library target)
  cmake_parse_arguments(ARG "" "" "LIBS" ${ARGN})
  file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  file(GLOB hdrs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.h)
  if(srcs)
    add_library(${target} STATIC ${srcs} ${hdrs})
    target_include_directories(${target} PUBLIC ${PROJECT_SOURCE_DIR})
    target_link_libraries(${target} PUBLIC ${ARG_LIBS})
  else()
    # A folder without sources yet (headers only, or not started).
    add_library(${target} INTERFACE ${hdrs})
    target_include_directories(${target} INTERFACE ${PROJECT_SOURCE_DIR})
    target_link_libraries(${target} INTERFACE ${ARG_LIBS})
  endif()
endfunction()

# zt_test(<target> [LIBS <libs...>] [GUI])
#   GoogleTest executable from the *.cpp files of the current folder, linked
#   with the shared test main (a QCoreApplication, or a QApplication with GUI)
#   and registered with ctest one case at a time.
function(zt_test target)
  cmake_parse_arguments(ARG "GUI" "" "LIBS" ${ARGN})
  file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp ${CMAKE_CURRENT_SOURCE_DIR}/*.h)
  add_executable(${target} ${srcs})
  if(ARG_GUI)
    target_link_libraries(${target} PRIVATE zt_test_main_gui)
  else()
    target_link_libraries(${target} PRIVATE zt_test_main)
  endif()
  target_link_libraries(${target} PRIVATE ${ARG_LIBS} GTest::gmock)
  # The test main sets ZT_RESOURCES_DIR and ZT_BUILD_DIR when they are unset.
  gtest_discover_tests(${target} DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 120)
endfunction()

# zt_add_subdirectories(<roots...>): adds every folder below the roots that
# holds a CMakeLists.txt, parents before children.
function(zt_add_subdirectories)
  foreach(root ${ARGN})
    if(NOT EXISTS ${PROJECT_SOURCE_DIR}/${root})
      continue()
    endif()
    file(GLOB_RECURSE lists CONFIGURE_DEPENDS LIST_DIRECTORIES false
      RELATIVE ${PROJECT_SOURCE_DIR} ${PROJECT_SOURCE_DIR}/${root}/*CMakeLists.txt)
    list(SORT lists)
    foreach(l ${lists})
      get_filename_component(dir ${l} DIRECTORY)
      add_subdirectory(${dir})
    endforeach()
  endforeach()
endfunction()

# zt_unprivileged_test(<name> <target> [RUN_SERIAL] [TIMEOUT <s>])
#   Runs the whole test executable once more as an unprivileged user
#   (scripts/run-unprivileged), as ctest entry "unprivileged.<name>"; skipped
#   (exit 77) where that cannot be done.
function(zt_unprivileged_test name target)
  cmake_parse_arguments(ARG "RUN_SERIAL" "TIMEOUT" "" ${ARGN})
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 600)
  endif()
  add_test(NAME unprivileged.${name}
    COMMAND ${PROJECT_SOURCE_DIR}/scripts/run-unprivileged $<TARGET_FILE:${target}>)
  set_tests_properties(unprivileged.${name} PROPERTIES SKIP_RETURN_CODE 77 TIMEOUT ${ARG_TIMEOUT})
  if(ARG_RUN_SERIAL)
    set_tests_properties(unprivileged.${name} PROPERTIES RUN_SERIAL TRUE)
  endif()
endfunction()
