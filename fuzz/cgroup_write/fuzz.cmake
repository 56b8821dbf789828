ombri_fuzz_target(cgroup_write COVER kernel/cgroup/control.cpp kernel/cgroup/files.cpp kernel/cgroup/migrate.cpp
  kernel/cgroup/group.cpp kernel/cgroup/freezer.cpp kernel/sched/task_group.cpp LIBS GTest::gtest)
