# Where the codec's hot loops land in memory. On x86-64 a loop's speed can
# change by a large factor when unrelated code moves it across a 32- or
# 64-byte boundary (the decoded-instruction cache works in 32-byte windows,
# and on many Intel cores a jump that crosses or ends on such a boundary
# cannot be cached at all). Aligning functions and loops and keeping jumps
# inside 32-byte windows makes the speed of a build a property of its
# source rather than of its neighbours: bench/layout_spread.sh measures it.
include(CheckCXXCompilerFlag)

option(TARNELIS_ALIGN_CODE "align the codec's functions, loops and jumps (x86-64, GCC and Clang)" ON)

set(TARNELIS_CODE_LAYOUT_FLAGS "")
if(TARNELIS_ALIGN_CODE AND CMAKE_SYSTEM_PROCESSOR MATCHES "^(x86_64|AMD64|amd64)$"
   AND CMAKE_CXX_COMPILER_ID MATCHES "GNU|Clang")
  foreach(_flag -falign-functions=64 -falign-loops=32 -Wa,-mbranches-within-32B-boundaries)
    string(MAKE_C_IDENTIFIER "TARNELIS_HAS${_flag}" _var)
    check_cxx_compiler_flag(${_flag} ${_var})
    if(${_var})
      list(APPEND TARNELIS_CODE_LAYOUT_FLAGS ${_flag})
    endif()
  endforeach()
endif()
