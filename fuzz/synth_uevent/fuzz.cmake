ombri_fuzz_target(synth_uevent COVER lib/kobject_uevent.cpp)
