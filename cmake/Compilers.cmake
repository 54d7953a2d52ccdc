# What compilers other than GCC 12 need to build this code (the fuzz build uses clang).

# Clang before 17 announces an older concepts level than libstdc++ 12's <expected> asks for,
# though it implements all that the header uses.
if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 17)
  add_compile_options(-U__cpp_concepts -D__cpp_concepts=202002L)
endif()
