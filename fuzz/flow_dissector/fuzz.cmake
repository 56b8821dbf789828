ombri_fuzz_target(flow_dissector COVER net/core/flow_dissector.cpp net/core/flow_hash.cpp)
