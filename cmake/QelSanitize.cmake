# The sanitizer build: every target compiled and linked with AddressSanitizer (with its leak
# checker) and UndefinedBehaviorSanitizer, each report fatal. `make test-sanitize` configures a
# separate build directory with QEL_SANITIZE=ON; fuzz replays reuse QEL_SANITIZE_FLAGS.
#
# -fno-sanitize-recover=all: an undefined-behaviour report aborts the process, so it fails the
# test instead of scrolling past in its output. Frame pointers keep the reports' stacks whole.
#
# The leak checker stays on. The OpenMP runtime (libgomp), GoogleTest and the Debian libraries are
# not instrumented: ASan still intercepts their allocations and thread starts, so they only go
# unchecked and cause no false reports, and libgomp's worker pool is reachable at exit, so it
# reports no leak; no suppression list is needed.
option(QEL_SANITIZE "build every target with AddressSanitizer and UndefinedBehaviorSanitizer" OFF)

set(QEL_SANITIZE_FLAGS
  -fsanitize=address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer)

if(QEL_SANITIZE)
  # The instrumentation hides from g++'s flow analysis that a std::variant member is set before it
  # is read, so this warning fires on sound code; the ordinary build keeps it.
  add_compile_options(${QEL_SANITIZE_FLAGS} -Wno-maybe-uninitialized)
  add_link_options(${QEL_SANITIZE_FLAGS})
endif()
