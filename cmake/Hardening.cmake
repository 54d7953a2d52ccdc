# Hardening for every target we build, in every preset. What GCC 12 and binutils do on Debian
# already is left to them: position-independent executables (-fPIE, -pie) and the RELRO segment
# (-z relro); -z now completes it, so the relocated tables turn read-only before main runs.
add_library(vorn_hardening INTERFACE)

# Bounds checks in the standard library: operator[] past the end, front() of an empty container
# and the like abort instead of reading on.
target_compile_definitions(vorn_hardening INTERFACE _GLIBCXX_ASSERTIONS)

# _FORTIFY_SOURCE only works with the optimiser on (glibc warns otherwise, an error here). The
# sanitizers intercept memcpy, read and the like but not their checked __*_chk forms, so beside a
# sanitizer fortified calls would hide their accesses from it; those builds check more anyway.
string(TOUPPER "${CMAKE_BUILD_TYPE}" build_type)
if(NOT build_type STREQUAL "DEBUG" AND NOT VORN_SANITIZE AND NOT VORN_SANITIZE_THREAD
   AND NOT VORN_FUZZ)
  target_compile_options(vorn_hardening INTERFACE -U_FORTIFY_SOURCE -D_FORTIFY_SOURCE=3)
endif()

target_compile_options(vorn_hardening INTERFACE -fstack-protector-strong -fstack-clash-protection)
target_link_options(vorn_hardening INTERFACE -Wl,-z,now)
