// The kernel's LZ4 block encoder: the library's, with the caller's workspace as its state,
// so that no 16 KiB table lands on the kernel stack.
#include <ombri/lz4.h>

#include "liblz4_shim.h"

int LZ4_compress_fast_extState(void *state, const char *source, char *dest, int inputSize, int dstCapacity,
			       int acceleration)
{
	if (!state || inputSize < 0 || dstCapacity < 0)
		return 0;
	return liblz4_compress_fast_extstate(state, source, dest, inputSize, dstCapacity, acceleration);
}
