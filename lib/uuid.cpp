// UUIDs and GUIDs: validation, parsing and random (version 4) generation.
#include <ombri/uuid.h>
#include <ombri/prandom.h>
#include <ombri/kernel.h>
#include <ombri/errno.h>
#include <ombri/ctype.h>
#include <ombri/hexdump.h>

const uuid_t uuid_null = {};
const guid_t guid_null = {};
// Byte k of the value sits at index[k] of the record.
const u8 uuid_index[UUID_SIZE] = { 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15 };
const u8 guid_index[UUID_SIZE] = { 3, 2, 1, 0, 5, 4, 7, 6, 8, 9, 10, 11, 12, 13, 14, 15 };

namespace {

// Text positions of the 16 two-digit fields.
constexpr u8 si[UUID_SIZE] = { 0, 2, 4, 6, 9, 11, 14, 16, 19, 21, 24, 26, 28, 30, 32, 34 };

// Version 4 in the high nibble of the version byte, variant 10 in the top bits of byte 8.
void random_uuid_bytes(u8 b[UUID_SIZE], int version_byte)
{
	prandom_bytes(b, UUID_SIZE);
	b[version_byte] = (b[version_byte] & 0x0F) | 0x40;
	b[8] = (b[8] & 0x3F) | 0x80;
}

int parse(const char *text, u8 b[UUID_SIZE], const u8 index[UUID_SIZE])
{
	if (!uuid_is_valid(text))
		return -EINVAL;
	for (int k = 0; k < UUID_SIZE; k++) {
		int hi = hex_to_bin(text[si[k]]);
		int lo = hex_to_bin(text[si[k] + 1]);
		b[index[k]] = (u8)((hi << 4) | lo);
	}
	return 0;
}

} // namespace

void uuid_gen(uuid_t *u) { random_uuid_bytes(u->b, 6); }
void guid_gen(guid_t *g) { random_uuid_bytes(g->b, 7); }

bool uuid_is_valid(const char *uuid)
{
	for (unsigned int i = 0; i < UUID_STRING_LEN; i++) {
		if (i == 8 || i == 13 || i == 18 || i == 23) {
			if (uuid[i] != '-')
				return false;
		} else if (!isxdigit(uuid[i])) {
			return false;
		}
	}
	return true;
}

int uuid_parse(const char *uuid, uuid_t *u) { return parse(uuid, u->b, uuid_index); }
int guid_parse(const char *uuid, guid_t *g) { return parse(uuid, g->b, guid_index); }
