// Unix-domain names as callers hand them to bind, connect and sendmsg: 0 to 130 bytes of any
// content in a buffer of exactly that length, checked in the 128-byte copy that every one
// of those calls makes. The stored length and chain hash are computed here independently:
// a path ends at its first NUL (or at the end of the given bytes) and is stored with it, an
// abstract name is all its bytes, and its hash folds the one's-complement sum of the whole
// address. Nothing before or after the given bytes may be read, nothing past the copy written.
#include <cstring>

#include "fuzz_kernel.h"

#include <ombri/af_unix.h>
#include <ombri/errno.h>

namespace {

// The 16-bit one's-complement sum of the bytes, little-endian words as the kernel's
// checksum reads them on this machine, inverted, and its two bytes folded into one.
unsigned int reference_hash(const unsigned char *p, int len)
{
	unsigned long sum = 0;
	for (int i = 0; i + 1 < len; i += 2)
		sum += (unsigned long)p[i] | ((unsigned long)p[i + 1] << 8);
	if (len & 1)
		sum += p[len - 1];
	while (sum >> 16)
		sum = (sum & 0xffff) + (sum >> 16);
	unsigned int h = (unsigned int)(~sum & 0xffff);
	h ^= h >> 8;
	return h & 0xff;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
	fuzz::boot_slab();
	return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	if (size > 130)
		return -1;
	int len = (int)size;
	fuzz::heap_watch watch;
	{
		unsigned char *given = new unsigned char[size ? size : 1];
		if (size)
			memcpy(given, data, size);
		auto *storage = new struct sockaddr_storage;
		memset(storage, 0xee, sizeof(*storage));
		unsigned int hash = 0x1234;
		int got = unix_name_import(given, len, storage, &hash);
		const unsigned char *st = (const unsigned char *)storage;

		unsigned short family = 0;
		if (size >= 2)
			memcpy(&family, data, 2);
		if (len < 3 || len > 110 || family != AF_UNIX) {
			FUZZ_CHECK_MSG(got == -EINVAL, "length %d family %u gave %d", len, family, got);
		} else if (data[2] != 0) {
			// A path: up to its first NUL, stored with a NUL after it.
			int plen = 0;
			while (2 + plen < len && data[2 + plen])
				plen++;
			FUZZ_CHECK_MSG(got == 2 + plen + 1, "path of %d bytes stored as %d", plen, got);
			FUZZ_CHECK(hash == 0);
			FUZZ_CHECK(!memcmp(st, data, (size_t)(2 + plen)));
			FUZZ_CHECK(st[2 + plen] == 0);
			// Bytes after the given ones are the copy's own, untouched but for the NUL.
			for (int i = len + 1; i < (int)sizeof(*storage); i++)
				FUZZ_CHECK_MSG(st[i] == 0xee, "byte %d of the copy written", i);
		} else {
			FUZZ_CHECK_MSG(got == len, "abstract name of %d bytes stored as %d", len, got);
			FUZZ_CHECK(!memcmp(st, data, size));
			unsigned int want = reference_hash(data, len);
			FUZZ_CHECK_MSG(hash == want, "hash %u, %u expected", hash, want);
			for (int i = len; i < (int)sizeof(*storage); i++)
				FUZZ_CHECK_MSG(st[i] == 0xee, "byte %d of the copy written", i);
		}
		delete storage;
		delete[] given;
	}
	watch.check();
	return 0;
}
