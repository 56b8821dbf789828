// The MMP block as a mount finds it on the disk. The first two bytes give the volume's
// update interval, the third chooses whether the volume has checksums and whether the
// checksum is made right (so that the search gets past it); the rest is the block. The
// check answers 0, -EFSCORRUPTED or -EFSBADCRC; a block it accepts gets a claim decision
// that waits at most the interval plus a minute and refuses only a checker's sequence.
#include <cstring>

#include "../../fs/jbd2/tests/jbd2_fixture.h"
#include "fuzz_kernel.h"

#include <ombri/errno.h>
#include "../../fs/ext4/ext4_mmp.h"

namespace {

void one_input(const uint8_t *data, size_t size)
{
	u16 interval = (u16)(data[0] | data[1] << 8);
	u8 mode = data[2];
	struct ext4_mmp_block b;
	memset(&b, 0, sizeof(b));
	memcpy(&b, data + 3, size - 3);
	const u32 seed = 0x5EED;
	bool csum = mode & 1;
	if (mode & 2)
		b.mmp_checksum = cpu_to_le32(ext4_mmp_csum(seed, &b));
	int err = ext4_mmp_check(seed, csum, &b);
	FUZZ_CHECK_MSG(err == 0 || err == -EFSCORRUPTED || err == -EFSBADCRC, "check answered %d", err);
	FUZZ_CHECK(err != 0 || le32_to_cpu(b.mmp_magic) == EXT4_MMP_MAGIC);
	if (err)
		return;
	unsigned wait = 12345;
	int refused = ext4_mmp_claim_wait(interval, &b, &wait);
	u32 seq = le32_to_cpu(b.mmp_seq);
	FUZZ_CHECK(refused == (seq == EXT4_MMP_SEQ_FSCK));
	unsigned announced = le16_to_cpu(b.mmp_check_secs);
	unsigned longest = (interval > announced ? interval : announced);
	if (longest < EXT4_MMP_MIN_CHECK_INTERVAL)
		longest = EXT4_MMP_MIN_CHECK_INTERVAL;
	FUZZ_CHECK(refused || seq == EXT4_MMP_SEQ_CLEAN ? wait == 0 : wait > 0 && wait <= longest + 60);
}

} // namespace

// The checksum is crc32c through the crypto API: the machine with it comes up once.
extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
	fuzz::quiet_console();
	sleepers::machine_env->SetUp();
	jbd2_test::run([] {});
	return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	if (size < 3 || size > 3 + sizeof(struct ext4_mmp_block))
		return -1;
	jbd2_test::run([&] { one_input(data, size); });
	return 0;
}
