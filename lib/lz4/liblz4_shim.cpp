// The only file that sees the LZ4 library's own header: the kernel defines an entry point of
// the same name (its adapter), so the library's is reached from here under its real name.
#include <ombri/types.h>
#undef LZ4_decompress_safe
#undef LZ4_decompress_safe_partial
#undef LZ4_compress_fast_extState
#include <lz4.h>

#include "liblz4_shim.h"
#include "../libcall.h"

int liblz4_decompress_safe(const char *src, char *dst, int compressed_size, int dst_capacity)
{
	kernel_neon_begin();
	int ret = LIBCALL(LZ4_decompress_safe)(src, dst, compressed_size, dst_capacity);
	kernel_neon_end();
	return ret;
}

int liblz4_decompress_safe_partial(const char *src, char *dst, int compressed_size, int target_output_size,
				   int dst_capacity)
{
	kernel_neon_begin();
	int ret = LIBCALL(LZ4_decompress_safe_partial)(src, dst, compressed_size, target_output_size, dst_capacity);
	kernel_neon_end();
	return ret;
}

int liblz4_compress_fast_extstate(void *state, const char *src, char *dst, int src_size, int dst_capacity,
				  int acceleration)
{
	kernel_neon_begin();
	int ret = LIBCALL(LZ4_compress_fast_extState)(state, src, dst, src_size, dst_capacity, acceleration);
	kernel_neon_end();
	return ret;
}
