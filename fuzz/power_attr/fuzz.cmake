ombri_fuzz_target(power_attr COVER drivers/base/power/sysfs.cpp drivers/base/power/qos.cpp lib/kstrtox.cpp)
