# ostrane_qt_test(<name> SOURCES <files...> [LIBS <targets...>] [ENV <VAR=value...>] [TIMEOUT <s>]
#                 [NETNS])
# A Qt Test program run by CTest offscreen, with a private HOME, XDG folders and runtime folder that
# are removed afterwards. Screenshots go to <build>/screenshots. NETNS runs it in a network namespace
# of its own (loopback and an eth0 at 192.0.2.10), for tests whose engine listens on all interfaces.
function(ostrane_qt_test name)
  cmake_parse_arguments(T "NETNS" "TIMEOUT" "SOURCES;LIBS;ENV" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  set_target_properties(${name} PROPERTIES AUTOMOC ON)
  target_link_libraries(${name} PRIVATE Qt6::Test ${T_LIBS})
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 300)
  endif()
  set(wrappers ${PROJECT_SOURCE_DIR}/tests/support/isolated)
  if(T_NETNS)
    list(APPEND wrappers ${PROJECT_SOURCE_DIR}/tests/support/netns)
  endif()
  add_test(NAME ${name} COMMAND ${wrappers} $<TARGET_FILE:${name}>)
  set_tests_properties(${name} PROPERTIES
    ENVIRONMENT "QT_QPA_PLATFORM=offscreen;QT_QUICK_BACKEND=software;OSTRANE_SCREENSHOTS=${CMAKE_BINARY_DIR}/screenshots;${T_ENV}"
    TIMEOUT ${T_TIMEOUT})
endfunction()

# A script that drives the real program of this build in a private desktop session:
#   ostrane_program_test(<name> <script.py>)
# The script gets the source tree, the build tree and the screenshots folder.
function(ostrane_program_test name script)
  if(NOT TARGET ostrane-engine)
    return()
  endif()
  add_test(NAME ${name}
           COMMAND ${PROJECT_SOURCE_DIR}/tests/support/desktop_session /usr/bin/python3
                   ${CMAKE_CURRENT_SOURCE_DIR}/${script}
                   ${PROJECT_SOURCE_DIR} ${CMAKE_BINARY_DIR} ${CMAKE_BINARY_DIR}/screenshots)
  set_tests_properties(${name} PROPERTIES TIMEOUT 180)
endfunction()
