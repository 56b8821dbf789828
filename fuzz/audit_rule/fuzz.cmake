ombri_fuzz_target(audit_rule FLAGS -max_len=6000 COVER kernel/auditfilter.cpp kernel/audit_watch.cpp
  kernel/audit_fsnotify.cpp kernel/audit_tree.cpp LIBS GTest::gtest)
