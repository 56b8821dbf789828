# The NVMEM core and its providers over dtc-made trees of provider and consumer nodes.
ombri_dtc_fixture(nvmem_fixtures drivers/nvmem/tests/nvmem.dts)
ombri_host_test(drivers/nvmem/tests/nvmem_core_test.cpp LIBS fdt DEPENDS nvmem_fixtures)
list(APPEND OMBRI_CUSTOM_TESTS drivers/nvmem/tests/nvmem_core_test.cpp)
# The SDAM and fuse-ROM providers: the register-trace hook is wrapped at link time, so the
# test sees each fuse read pass it.
ombri_host_test(drivers/nvmem/tests/nvmem_providers_test.cpp
  LIBS fdt "-Wl,--wrap=uncached_logk" DEPENDS nvmem_fixtures)
list(APPEND OMBRI_CUSTOM_TESTS drivers/nvmem/tests/nvmem_providers_test.cpp)
