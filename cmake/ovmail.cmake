# ovmail_test(NAME SOURCES... LIBS ... [LABELS ...] [TIMEOUT seconds]): one GoogleTest
# executable, its cases registered with ctest one by one. A longer TIMEOUT also has ctest start
# the cases first, so that they run beside the others instead of after them.
function(ovmail_test name)
  cmake_parse_arguments(T "" "TIMEOUT" "SOURCES;LIBS;LABELS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/tests)
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest GTest::gmock GTest::gtest_main)
  # What is tested is optimised in its libraries; the tests themselves compile in about two
  # thirds of the time without it.
  target_compile_options(${name} PRIVATE $<$<CONFIG:RelWithDebInfo,Release>:-O0>)
  if(T_TIMEOUT)
    set(properties TIMEOUT ${T_TIMEOUT} COST ${T_TIMEOUT})
  else()
    set(properties TIMEOUT 300)
  endif()
  if(T_LABELS)
    list(APPEND properties LABELS ${T_LABELS})
  endif()
  # Listing the cases of a desktop test starts a private X server and bus first, which a loaded
  # machine may take well past the default 5 s for.
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 120
    PROPERTIES ${properties})
endfunction()

# ovmail_embed_file(OUTPUT FILE INCLUDE NAMESPACE FUNCTION): writes the C++ file OUTPUT that
# defines `std::span<const unsigned char> NAMESPACE::FUNCTION()` (declared in INCLUDE) over the
# bytes of FILE, read again when FILE changes.
function(ovmail_embed_file output file include namespace function)
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${file})
  file(READ ${file} hex HEX)
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
  file(CONFIGURE OUTPUT ${output} CONTENT [[
#include "${include}"
namespace ${namespace} {
static const unsigned char kBytes[] = {${bytes}};
std::span<const unsigned char> ${function}() { return kBytes; }
}  // namespace ${namespace}
]])
endfunction()
