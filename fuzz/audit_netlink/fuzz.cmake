# Audit datagrams to the audit socket of the first namespace: the checks, the status and
# feature changes, rule records added, listed and deleted, user records and the replies.
ombri_fuzz_target(audit_netlink FLAGS -max_len=8192 COVER kernel/audit_netlink.cpp kernel/auditfilter.cpp
  LIBS GTest::gtest)
