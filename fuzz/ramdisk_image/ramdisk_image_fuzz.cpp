// The first blocks of a RAM-disk image as the load reads them: the input is the image from
// its start (filled up to 1536 bytes with the load's 0xE5). Whatever they hold, the
// identification reads only the three 512-byte pieces it is given, names no size below
// -1, and a size of 0 (compressed) always comes with a method.
#include <cstdlib>
#include <cstring>

#include "fuzz_kernel.h"

#include <ombri/string.h>

#include "../../init/do_mounts.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	fuzz::boot_slab();
	fuzz::quiet_console();
	unsigned char *piece[3];
	for (int i = 0; i < 3; i++) {
		piece[i] = (unsigned char *)malloc(512);
		memset(piece[i], 0xe5, 512);
		size_t off = (size_t)i * 512;
		if (off < size)
			memcpy(piece[i], data + off, size - off < 512 ? size - off : 512);
	}
	decompress_fn *d = nullptr;
	int blocks = ramdisk_identify_blocks(piece[0], piece[1], piece[2], 0, &d);
	FUZZ_CHECK(blocks >= -1);
	FUZZ_CHECK(blocks != 0 || d != nullptr);
	FUZZ_CHECK(blocks == 0 || d == nullptr);
	for (auto *p : piece)
		free(p);
	return 0;
}
