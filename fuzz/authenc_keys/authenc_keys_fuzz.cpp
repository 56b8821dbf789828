// The authenc key blob parser. Blobs reach it from user space (the socket interface's
// setkey of an AEAD, disk encryption's key strings): a parameter record with the
// encryption key's length, then the two keys. The input is the blob, in a heap buffer of
// exactly its length so that a read past its end is caught.
//
// Afterwards an accepted blob is split exactly: the record is 8 bytes of type 1, the two
// keys lie inside the blob, back to back up to its end, and the encryption key's length is
// the record's; a refused one is refused with -EINVAL.
#include <vector>

#include "fuzz_kernel.h"

#include <ombri/crypto/authenc.h>
#include <ombri/err.h>
#include <ombri/errno.h>
#include <ombri/string.h>
#include <ombri/unaligned.h>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	fuzz::boot_slab();
	fuzz::quiet_console();
	std::vector<uint8_t> copy(data, data + size);
	copy.shrink_to_fit();
	uint8_t *blob = copy.data();

	struct crypto_authenc_keys keys;
	memset(&keys, 0xa5, sizeof(keys));
	int err = crypto_authenc_extractkeys(&keys, blob, (unsigned int)size);
	FUZZ_CHECK(err == 0 || err == -EINVAL);
	if (!err) {
		u16 rta_len, rta_type;
		memcpy(&rta_len, blob, 2);
		memcpy(&rta_type, blob + 2, 2);
		FUZZ_CHECK(size >= 8 && rta_len == 8 && rta_type == CRYPTO_AUTHENC_KEYA_PARAM);
		FUZZ_CHECK(keys.enckeylen == get_unaligned_be32(blob + 4));
		FUZZ_CHECK(keys.authkey == blob + 8);
		FUZZ_CHECK(keys.enckey == keys.authkey + keys.authkeylen);
		FUZZ_CHECK((size_t)8 + keys.authkeylen + keys.enckeylen == size);
	} else {
		// Refused blobs are the short ones, the wrong records and the overlong lengths.
		bool sound = size >= 8;
		if (sound) {
			u16 rta_len, rta_type;
			memcpy(&rta_len, blob, 2);
			memcpy(&rta_type, blob + 2, 2);
			sound = rta_len == 8 && rta_type == CRYPTO_AUTHENC_KEYA_PARAM && get_unaligned_be32(blob + 4) <= size - 8;
		}
		FUZZ_CHECK_MSG(!sound, "a sound blob of %zu bytes refused", size);
	}
	return 0;
}
