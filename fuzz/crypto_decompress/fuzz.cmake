# Compressed data reaches the decompressors from packets (IP payload compression) and from
# storage (compressed swap). The first byte picks the algorithm, the next two the room.
ombri_fuzz_target(crypto_decompress FLAGS -max_len=70000
  COVER crypto/deflate.cpp crypto/lzo.cpp crypto/lz4.cpp crypto/zstd.cpp crypto/scompress.cpp
    lib/zlib_inflate/inflate.cpp lib/zlib_inflate/libz_shim.cpp lib/lzo/lzo_shim.cpp
    lib/lz4/lz4_decompress.cpp lib/lz4/liblz4_shim.cpp lib/zstd/zstd_shim.cpp)
