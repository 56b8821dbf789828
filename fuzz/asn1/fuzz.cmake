ombri_fuzz_target(asn1 COVER lib/asn1_decoder.cpp lib/oid_registry.cpp)
