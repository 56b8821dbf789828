// The 32-bit NFS4 version-1 option record widened in place: every field lands at its 64-bit
// offset with its 64-bit width, pointers zero-extended, padding cleared, the first 44 bytes
// untouched and nothing past the 120-byte record written.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include <ombri/mount.h>
#include <ombri/string.h>
#include <ombri/types.h>

namespace {

TEST(CompatMount, Nfs4VersionOneRecordIsWidenedInPlace)
{
	alignas(8) unsigned char page[4096];
	memset(page, 0xEE, sizeof(page));
	// The 32-bit record: 21 words, word i holding 0x80000000 + i (high bit set, so that
	// sign extension of a pointer would show).
	for (u32 i = 0; i < 21; i++) {
		u32 v = 0x80000000u + i;
		memcpy(page + 4 * i, &v, 4);
	}
	compat_nfs4_mount_data_convert(page);
	struct Field {
		size_t offset, width;
		u64 value;
	} const want[] = {
		{0, 4, 0x80000000}, {4, 4, 0x80000001}, {8, 4, 0x80000002}, {12, 4, 0x80000003},
		{16, 4, 0x80000004}, {20, 4, 0x80000005}, {24, 4, 0x80000006}, {28, 4, 0x80000007},
		{32, 4, 0x80000008}, {36, 4, 0x80000009}, {40, 4, 0x8000000A},   // client_addr.len
		{44, 4, 0},                                                        // padding
		{48, 8, 0x8000000B},                                               // client_addr.data
		{56, 4, 0x8000000C}, {60, 4, 0}, {64, 8, 0x8000000D},              // mnt_path
		{72, 4, 0x8000000E}, {76, 4, 0}, {80, 8, 0x8000000F},              // hostname
		{88, 4, 0x80000010}, {92, 4, 0}, {96, 8, 0x80000011},              // host_addrlen, host_addr
		{104, 4, 0x80000012}, {108, 4, 0x80000013}, {112, 8, 0x80000014},  // proto, flavours
	};
	for (const Field &f : want) {
		u64 got = 0;
		memcpy(&got, page + f.offset, f.width);
		EXPECT_EQ(got, f.value) << "offset " << f.offset;
	}
	for (size_t i = 120; i < sizeof(page); i++)
		ASSERT_EQ(page[i], 0xEE) << "byte " << i;
}

} // namespace
