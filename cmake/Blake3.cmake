# BLAKE3 from the official C sources that Debian ships with its Rust crate.
file(GLOB QM_BLAKE3_DIRS LIST_DIRECTORIES true /usr/share/cargo/registry/blake3-*/c)
list(SORT QM_BLAKE3_DIRS COMPARE NATURAL ORDER DESCENDING)
list(GET QM_BLAKE3_DIRS 0 QM_BLAKE3_DIR)
if(NOT EXISTS ${QM_BLAKE3_DIR}/blake3.h)
  message(FATAL_ERROR "BLAKE3 C sources not found; install librust-blake3-dev")
endif()
set(QM_BLAKE3_SOURCES
    ${QM_BLAKE3_DIR}/blake3.c ${QM_BLAKE3_DIR}/blake3_dispatch.c ${QM_BLAKE3_DIR}/blake3_portable.c)
if(CMAKE_SYSTEM_PROCESSOR MATCHES "x86_64|AMD64")
  list(APPEND QM_BLAKE3_SOURCES
       ${QM_BLAKE3_DIR}/blake3_sse2_x86-64_unix.S ${QM_BLAKE3_DIR}/blake3_sse41_x86-64_unix.S
       ${QM_BLAKE3_DIR}/blake3_avx2_x86-64_unix.S ${QM_BLAKE3_DIR}/blake3_avx512_x86-64_unix.S)
else()
  set(QM_BLAKE3_DEFS BLAKE3_NO_SSE2 BLAKE3_NO_SSE41 BLAKE3_NO_AVX2 BLAKE3_NO_AVX512)
endif()
add_library(qm_blake3 STATIC ${QM_BLAKE3_SOURCES})
target_include_directories(qm_blake3 SYSTEM PUBLIC ${QM_BLAKE3_DIR})
target_compile_definitions(qm_blake3 PRIVATE ${QM_BLAKE3_DEFS})
