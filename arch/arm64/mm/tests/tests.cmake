# The cache range routines of the built image, interpreted on the host with a record of every
# cache operation (the test image's ombri-test.elf is read at run time).
ombri_host_test(arch/arm64/mm/tests/cache_range_test.cpp)
list(APPEND OMBRI_CUSTOM_TESTS arch/arm64/mm/tests/cache_range_test.cpp)
