ombri_fuzz_target(audit_rule FLAGS -max_len=6000 COVER kernel/auditfilter.cpp)
