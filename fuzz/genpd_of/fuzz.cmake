ombri_fuzz_target(genpd_of LIBS GTest::gtest fdt
  COVER drivers/base/power/domain_of.cpp drivers/base/power/domain.cpp drivers/of/phandle.cpp)
