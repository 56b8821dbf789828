/* Between the kernel's LZ4 adapter and the library. */
#ifndef LIB_LZ4_LIBLZ4_SHIM_H
#define LIB_LZ4_LIBLZ4_SHIM_H

/* Each wrapper runs the library call between kernel_neon_begin and kernel_neon_end and returns its
   result unchanged; sizes are passed on as given. */
int liblz4_decompress_safe(const char *src, char *dst, int compressed_size, int dst_capacity);
int liblz4_decompress_safe_partial(const char *src, char *dst, int compressed_size, int target_output_size,
				   int dst_capacity);
int liblz4_compress_fast_extstate(void *state, const char *src, char *dst, int src_size, int dst_capacity,
				  int acceleration);

#endif
