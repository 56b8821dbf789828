/* Between the kernel's LZ4 adapter and the library. */
#ifndef LIB_LZ4_LIBLZ4_SHIM_H
#define LIB_LZ4_LIBLZ4_SHIM_H

int liblz4_decompress_safe(const char *src, char *dst, int compressed_size, int dst_capacity);

#endif
