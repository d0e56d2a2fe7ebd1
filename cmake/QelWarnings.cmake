# Warnings and floating-point settings shared by every target of the project.
#
# -ffp-contract=off: host-side float results are compared bit for bit with what the card model
# computes, so the compiler must not fuse multiplies and adds behind our back.
function(qel_target_defaults target)
  target_compile_options(${target} PRIVATE
    -Wall -Wextra -Wpedantic -Wshadow -Wconversion -Wsign-conversion
    -Wnon-virtual-dtor -Wold-style-cast -Wimplicit-fallthrough
    -ffp-contract=off)
  if(QEL_WERROR)
    target_compile_options(${target} PRIVATE -Werror)
  endif()
endfunction()

# A GoogleTest executable from the given sources, registered with CTest.
function(qel_add_test name)
  add_executable(${name} ${ARGN})
  qel_target_defaults(${name})
  target_link_libraries(${name} PRIVATE GTest::gtest GTest::gtest_main GTest::gmock)
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60)
endfunction()
