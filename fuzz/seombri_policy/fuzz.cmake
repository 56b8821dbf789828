# Policy images of up to 64 KiB: read; an accepted one installed, written out and read
# back, asked for decisions and labels, and released.
ombri_fuzz_target(seombri_policy FLAGS -max_len=65536
  COVER security/seombri/ss/policydb.cpp security/seombri/ss/policydb_write.cpp security/seombri/ss/ebitmap.cpp
  security/seombri/ss/avtab.cpp security/seombri/ss/conditional.cpp security/seombri/ss/mls.cpp
  security/seombri/ss/services_av.cpp security/seombri/ss/services_load.cpp)
