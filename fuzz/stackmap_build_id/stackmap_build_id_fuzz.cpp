// The build id of a mapped file as the stack-trace map reads it: the input is the file's
// first page (zero-padded to the page, as the page cache holds it) in a buffer of exactly a
// page, so that a read past it is caught. The reader finds an id or refuses with -EINVAL;
// an id it finds is a note's descriptor from the page, zero-padded to 20 bytes.
#include <cstdlib>
#include <cstring>

#include "fuzz_kernel.h"

#include <ombri/bpf.h>
#include <ombri/errno.h>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	if (size > 4096)
		return -1;
	auto *page = static_cast<unsigned char *>(calloc(1, 4096));
	memcpy(page, data, size);
	unsigned char id[BPF_BUILD_ID_SIZE + 1];
	memset(id, 0xee, sizeof(id));
	int r = stack_map_parse_build_id(page, id);
	FUZZ_CHECK_MSG(r == 0 || r == -EINVAL, "result %d", r);
	FUZZ_CHECK_MSG(id[BPF_BUILD_ID_SIZE] == 0xee, "written past the id");
	if (r == 0) {
		// The id's bytes, less its zero padding, stand somewhere in the page.
		size_t len = BPF_BUILD_ID_SIZE;
		while (len && id[len - 1] == 0)
			len--;
		bool found = len == 0;
		for (size_t at = 0; !found && at + len <= 4096; at++)
			found = !memcmp(page + at, id, len);
		FUZZ_CHECK_MSG(found, "an id that is not in the page");
		FUZZ_CHECK(!memcmp(page, "\177ELF", 4));
	}
	free(page);
	return 0;
}
