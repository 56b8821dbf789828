ombri_fuzz_target(pm_attrs COVER kernel/power/main.cpp kernel/power/wakelock.cpp lib/kstrtox.cpp LIBS GTest::gtest)
