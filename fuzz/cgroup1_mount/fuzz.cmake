ombri_fuzz_target(cgroup1_mount COVER kernel/cgroup/cgroup-v1.cpp kernel/cgroup/fs.cpp kernel/cgroup/control.cpp
  LIBS GTest::gtest)
