// A v2 quota file from the input: its first two bytes choose the revision and the ids
// looked up start from the next four; the rest, up to 16 blocks, is the file. It is turned
// on as a volume's hidden user quota file, then 32 ids are looked up, one new id is
// inserted and one looked-up id deleted, and quota goes off again. Every answer is a result
// or a damage error, nothing is leaked, the volume's other quota file is never written, and
// no write lands past the end of the file.
#include <cstring>

#include "../../fs/quota/tests/quota_fixture.h"
#include "fuzz_kernel.h"

using namespace quota_test;

namespace {

volume *vol;
struct inode *qinode;
std::vector<uint8_t> group_file;

bool allowed(int e) { return e == -EUCLEAN || e == -EIO || e == -EINVAL || e == -ENOMEM || e == -ENOSPC || e == -ENOENT; }

void one_input(const uint8_t *data, size_t size)
{
	fuzz::heap_watch watch;
	unsigned revision = size > 0 ? data[0] & 1 : 1;
	uint32_t base = 0;
	for (size_t i = 1; i < 5 && i < size; i++)
		base = base << 8 | data[i];
	size_t skip = std::min<size_t>(size, 5);
	std::vector<uint8_t> file(data + skip, data + size);
	if (file.size() > 16 * 1024)
		file.resize(16 * 1024);
	size_t before = file.size();
	vol->v()->file[USRQUOTA] = file;
	vol->v()->writes_past_end = 0;
	i_size_write(qinode, (loff_t)file.size());
	int fmt = revision ? QFMT_VFS_V1 : QFMT_VFS_V0;
	down_write(&vol->sb->s_umount);
	int err = dquot_load_quota_inode(qinode, USRQUOTA, fmt, DQUOT_USAGE_ENABLED | DQUOT_LIMITS_ENABLED);
	up_write(&vol->sb->s_umount);
	FUZZ_CHECK_MSG(err == 0 || allowed(err), "quota on returned %d", err);
	if (!err) {
		qid_t last_found = (qid_t)-1;
		for (unsigned i = 0; i < 32; i++) {
			qid_t id = base + i * (i < 16 ? 1u : 0x01010101u);
			if (id == (qid_t)-1)
				continue;
			struct qc_dqblk d = {};
			int e = dquot_get_dqblk(vol->sb, make_kqid(nullptr, USRQUOTA, id), &d);
			FUZZ_CHECK_MSG(e == 0 || allowed(e), "look-up of %u returned %d", id, e);
			if (!e && (d.d_ino_count || d.d_space))
				last_found = id;
		}
		struct kqid next = make_kqid(nullptr, USRQUOTA, base);
		int e = dquot_get_next_id(vol->sb, &next);
		FUZZ_CHECK_MSG(e == 0 || allowed(e), "next id returned %d", e);
		if (!e)
			FUZZ_CHECK(next.id >= base);
		// One insertion: a new id with a limit.
		e = set_limits(vol->sb, USRQUOTA, base ^ 0x00800000, 0, 4096);
		FUZZ_CHECK_MSG(e == 0 || allowed(e), "insertion returned %d", e);
		// One deletion: usage and limits of a found id cleared, so its entry goes.
		if (last_found != (qid_t)-1) {
			struct qc_dqblk d = {};
			d.d_fieldmask = QC_SPACE | QC_INO_COUNT | QC_SPC_SOFT | QC_SPC_HARD | QC_INO_SOFT | QC_INO_HARD;
			e = dquot_set_dqblk(vol->sb, make_kqid(nullptr, USRQUOTA, last_found), &d);
			FUZZ_CHECK_MSG(e == 0 || allowed(e), "deletion returned %d", e);
		}
		down_write(&vol->sb->s_umount);
		FUZZ_CHECK(dquot_disable(vol->sb, USRQUOTA, DQUOT_USAGE_ENABLED | DQUOT_LIMITS_ENABLED) == 0);
		up_write(&vol->sb->s_umount);
	}
	// New blocks are written at the file's block count, which quota on checked against the
	// file: never past its end, leaving a hole.
	FUZZ_CHECK_MSG(vol->v()->writes_past_end == 0, "a write past the end of a %zu-byte file", before);
	FUZZ_CHECK_MSG(vol->v()->file[GRPQUOTA] == group_file, "the group quota file changed");
	FUZZ_CHECK(!sb_has_quota_loaded(vol->sb, USRQUOTA));
	watch.check();
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *argc, char ***argv)
{
	fuzz::quiet_console();
	sleepers::machine_env->SetUp();
	vfs_test::run_in_task([&] {
		vol = new volume;
		FUZZ_CHECK(vol->quota_on(GRPQUOTA, new_v2_file(GRPQUOTA, 1)) == 0);
		group_file = vol->v()->file[GRPQUOTA];
		// The user quota file's inode, kept for the process: each input loads it afresh.
		qinode = vol->make_inode(S_IFREG | 0600, GLOBAL_ROOT_UID, GLOBAL_ROOT_GID);
		qinode->i_flags |= S_NOQUOTA;
		vol->v()->qinode[USRQUOTA] = qinode;
		// What a first run leaves for good (caches) exists before any input is watched.
		std::vector<uint8_t> seed = {1, 0, 0, 3, 0xe8};
		std::vector<uint8_t> f = new_v2_file(USRQUOTA, 1);
		seed.insert(seed.end(), f.begin(), f.end());
		fuzz::watch_allocations();
		one_input(seed.data(), seed.size());
		fuzz::for_each_seed(*argc, *argv, 0, 16384 + 5,
				    [](std::vector<uint8_t> &bytes) { one_input(bytes.data(), bytes.size()); });
	});
	fuzz::quiet_console();
	return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	if (size > 16384 + 5)
		return -1;
	vfs_test::run_in_task([&] { one_input(data, size); });
	return 0;
}
