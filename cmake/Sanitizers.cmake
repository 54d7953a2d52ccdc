option(VORN_SANITIZE "Build with AddressSanitizer and UndefinedBehaviorSanitizer" OFF)
option(VORN_SANITIZE_THREAD "Build with ThreadSanitizer" OFF)
option(VORN_FUZZ "Build the libFuzzer targets alone (clang), with ASan and UBSan" OFF)
if(VORN_SANITIZE AND VORN_SANITIZE_THREAD)
  message(FATAL_ERROR "ThreadSanitizer cannot share a build with AddressSanitizer: choose one")
endif()
if(VORN_FUZZ AND NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  message(FATAL_ERROR "libFuzzer comes with clang: configure the fuzz build with clang++")
endif()

add_library(vorn_options INTERFACE)
if(VORN_SANITIZE)
  target_compile_options(vorn_options INTERFACE
    -fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=all)
  target_link_options(vorn_options INTERFACE -fsanitize=address,undefined)
elseif(VORN_SANITIZE_THREAD)
  target_compile_options(vorn_options INTERFACE -fsanitize=thread -fno-omit-frame-pointer)
  target_link_options(vorn_options INTERFACE -fsanitize=thread)
elseif(VORN_FUZZ)
  # The code under test gets the fuzzer's coverage hooks; only the targets link its main.
  target_compile_options(vorn_options INTERFACE
    -fsanitize=fuzzer-no-link,address,undefined -fno-omit-frame-pointer
    -fno-sanitize-recover=all)
  target_link_options(vorn_options INTERFACE -fsanitize=address,undefined)
endif()
