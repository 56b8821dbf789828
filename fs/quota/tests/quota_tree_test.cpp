// The v2 quota file as bytes: where the tree puts blocks and entries, the free lists, the
// entry conversions, refusals of corrupt files; and quotactl's rights and record units.
#include "quota_fixture.h"

#include <ombri/syscalls.h>

// Drives the quota core through its dquot calls and through quotactl, then compares the results
// with the quota file's raw bytes or with the records handed back. Tests mount a volume, turn a
// type on over a byte vector and change ids; the core's writes land in that same vector, which is
// read with get16, get32 and get64. Block numbers in the expectations follow from allocation
// order, so adding or moving a place() call shifts the numbers after it. The corrupt-file tests
// start from a hand-built image, break one field and expect the refusal at quota on, at the first
// lookup or at an insertion.
extern "C" int quotactl_dispatch(struct super_block *sb, int type, int cmd, qid_t id, void __user *addr,
				 const struct path *path);
// Takes the packed command and a device path, where quotactl_dispatch is handed a super block that
// is already found.
extern "C" long quotactl_call(unsigned int cmd, const char __user *special, qid_t id, void __user *addr);

using namespace quota_test;

namespace {

// Block n of the file starts at n * 1024. Block 0 holds the header and info, block 1 is the tree's
// root.
const size_t kBlk = 1024;
// Bytes before the first entry of a data block: next_free at 0, prev_free at 4 and the entry count
// at 8.
const size_t kHdr = 16;
// Entry sizes of revision 1 and revision 0. A revision 1 data block holds (1024 - 16) / 72 = 14
// entries, which the full-block test relies on.
const size_t kR1 = 72, kR0 = 48;

// Writes one id's entry (by touching its inode count) and puts it back.
void place(volume &vol, int type, qid_t id, u64 inodes = 1)
{
	// The field mask limits the change to the inode count, so limits already set for the id stay
	// as they are.
	struct qc_dqblk d = {};
	d.d_fieldmask = QC_INO_COUNT;
	d.d_ino_count = inodes;
	ASSERT_EQ(dquot_set_dqblk(vol.sb, make_kqid(nullptr, type, id), &d), 0);
	// Without the sync the file could lag behind memory; the tests read the bytes straight after
	// this call.
	ASSERT_EQ(vol.sync(), 0);
}
// An id with no usage and no limits keeps no entry, so setting the count to 0 and syncing removes
// it from the file. An id that has limits would stay.
void unplace(volume &vol, int type, qid_t id) { place(vol, type, id, 0); }

// A tree block is 256 little-endian block numbers of 4 bytes, indexed by one byte of the id, top
// byte first; 0 means no child.
uint32_t ref(const std::vector<uint8_t> &f, uint32_t blk, unsigned slot) { return get32(f, blk * kBlk + slot * 4); }

TEST(QuotaTree, FirstIdBuildsOneBranchAndItsEntry)
{
	run_in_task([] {
		volume vol;
		ASSERT_EQ(vol.quota_on(USRQUOTA, new_v2_file(USRQUOTA, 1)), 0);
		place(vol, USRQUOTA, 1000, 3); // 0x000003e8
		const std::vector<uint8_t> &f = vol.v()->file[USRQUOTA];
		// The new file has 2 blocks. The id's bytes 00, 00, 03 and e8 pick slots in blocks 1 to 4,
		// and block 5 takes the entry: three tree blocks and one data block are added, making 6.
		ASSERT_EQ(f.size(), 6 * kBlk);
		EXPECT_EQ(get32(f, 20), 6u) << "blocks";
		EXPECT_EQ(ref(f, 1, 0x00), 2u);
		EXPECT_EQ(ref(f, 2, 0x00), 3u);
		EXPECT_EQ(ref(f, 3, 0x03), 4u);
		EXPECT_EQ(ref(f, 4, 0xe8), 5u);
		EXPECT_EQ(get32(f, 28), 5u) << "the data block heads the free-entry list";
		EXPECT_EQ(get16(f, 5 * kBlk + 8), 1u) << "entries";
		// The first entry sits right after the block header, at 5 * 1024 + 16 = 5136.
		size_t e = 5 * kBlk + kHdr;
		EXPECT_EQ(get32(f, e), 1000u);
		EXPECT_EQ(get64(f, e + 24), 3u) << "current inodes";
	});
}

TEST(QuotaTree, NeighbourIdsShareBlocksAndTopByteStartsBranch)
{
	run_in_task([] {
		volume vol;
		ASSERT_EQ(vol.quota_on(USRQUOTA, new_v2_file(USRQUOTA, 1)), 0);
		place(vol, USRQUOTA, 1);
		place(vol, USRQUOTA, 2);
		const std::vector<uint8_t> &f = vol.v()->file[USRQUOTA];
		EXPECT_EQ(get32(f, 20), 6u) << "ids 1 and 2 share every block";
		EXPECT_EQ(ref(f, 4, 1), 5u);
		EXPECT_EQ(ref(f, 4, 2), 5u);
		EXPECT_EQ(get32(f, 5 * kBlk + kHdr + kR1), 2u) << "second entry of the data block";
		// Its bytes are 01, 00, 00, 00, so it parts from ids 1 and 2 at the root and needs three
		// tree blocks of its own, 6 to 8. No data block is added, which gives 9 blocks in all.
		place(vol, USRQUOTA, 0x01000000);
		EXPECT_EQ(ref(f, 1, 1), 6u) << "a new branch at the root";
		EXPECT_EQ(ref(f, 6, 0), 7u);
		EXPECT_EQ(ref(f, 7, 0), 8u);
		EXPECT_EQ(ref(f, 8, 0), 5u) << "its entry goes to the data block with room";
		EXPECT_EQ(get32(f, 20), 9u);
		// The next id in use, from any start.
		struct {
			qid_t from, want;
			int err;
		} next[] = {{0, 1, 0}, {2, 2, 0}, {3, 0x01000000, 0}, {0x01000001, 0, -ENOENT}};
		// The search includes its start: from 2 it answers 2, and from 3 it has to cross to the
		// other root branch. Past the highest id it gives -ENOENT, and the id is then not
		// compared.
		for (auto &n : next) {
			struct kqid q = make_kqid(nullptr, USRQUOTA, n.from);
			EXPECT_EQ(dquot_get_next_id(vol.sb, &q), n.err) << n.from;
			if (!n.err)
				EXPECT_EQ(q.id, n.want) << n.from;
		}
	});
}

TEST(QuotaTree, FullDataBlockLeavesFreeEntryListAndComesBack)
{
	run_in_task([] {
		volume vol;
		ASSERT_EQ(vol.quota_on(USRQUOTA, new_v2_file(USRQUOTA, 1)), 0);
		const std::vector<uint8_t> &f = vol.v()->file[USRQUOTA];
		// These ids differ in the last byte alone, so they share tree block 4 and fill data block
		// 5 in order.
		for (qid_t id = 1; id <= 13; id++)
			place(vol, USRQUOTA, id);
		EXPECT_EQ(get32(f, 28), 5u) << "13 of 14 entries: still on the list";
		place(vol, USRQUOTA, 14);
		EXPECT_EQ(get16(f, 5 * kBlk + 8), 14u);
		// The list holds data blocks with room. Block 5 was the sole member, so its leaving makes
		// the head 0, and the next id has to open a new block.
		EXPECT_EQ(get32(f, 28), 0u) << "the 14th entry fills it";
		place(vol, USRQUOTA, 15);
		EXPECT_EQ(ref(f, 4, 15), 6u) << "a new data block";
		EXPECT_EQ(get32(f, 28), 6u);
		// Freeing one entry of the full block puts it back at the head.
		unplace(vol, USRQUOTA, 7);
		// Block 5 goes from 14 entries to 13 and so has room again. It is put in front of block 6,
		// which means both blocks' links must change along with the head in the info block.
		EXPECT_EQ(get16(f, 5 * kBlk + 8), 13u);
		EXPECT_EQ(get32(f, 28), 5u);
		EXPECT_EQ(get32(f, 5 * kBlk + 0), 6u) << "next_free";
		EXPECT_EQ(get32(f, 6 * kBlk + 4), 5u) << "prev_free of the old head";
		EXPECT_EQ(ref(f, 4, 7), 0u);
	});
}

TEST(QuotaTree, LastEntryGoneFreesDataAndTreeBlocksForReuse)
{
	run_in_task([] {
		volume vol;
		ASSERT_EQ(vol.quota_on(USRQUOTA, new_v2_file(USRQUOTA, 1)), 0);
		const std::vector<uint8_t> &f = vol.v()->file[USRQUOTA];
		place(vol, USRQUOTA, 0x02030405);
		unplace(vol, USRQUOTA, 0x02030405);
		// Removal clears the links from the leaf upwards, and a tree block left without children
		// is freed too. The root stays, with its slot 2 back at 0.
		EXPECT_EQ(ref(f, 1, 2), 0u);
		EXPECT_EQ(get32(f, 28), 0u) << "free-entry list empty";
		// Free blocks: 2 (freed last) -> 3 -> 4 -> 5.
		uint32_t chain[4];
		// The info block holds the head of the free list at 24, and a free block keeps the next
		// number in its first 4 bytes. Blocks are pushed at the head, so data block 5, freed
		// first, ends up last.
		chain[0] = get32(f, 24);
		for (int i = 1; i < 4; i++)
			chain[i] = get32(f, chain[i - 1] * kBlk);
		EXPECT_EQ(std::vector<uint32_t>(chain, chain + 4), (std::vector<uint32_t>{2, 3, 4, 5}));
		EXPECT_EQ(get32(f, 5 * kBlk), 0u);
		// Id 9 needs three tree blocks and a data block, exactly the four on the free list, so the
		// list ends empty and the file does not grow.
		place(vol, USRQUOTA, 9);
		EXPECT_EQ(get32(f, 20), 6u) << "reused, not grown";
		EXPECT_EQ(get32(f, 24), 0u);
	});
}

TEST(QuotaTree, EntryConversionsPerRevision)
{
	run_in_task([] {
		volume vol;
		ASSERT_EQ(vol.quota_on(USRQUOTA, new_v2_file(USRQUOTA, 1)), 0);
		ASSERT_EQ(vol.quota_on(GRPQUOTA, new_v2_file(GRPQUOTA, 0), QFMT_VFS_V0), 0);
		// Id 0 without limits or usage: all zero but for the inode grace mark. Our
		// reference keeps the entry from being released while the test reads it.
		struct dquot *d0 = dqget(vol.sb, make_kqid(nullptr, USRQUOTA, 0));
		ASSERT_FALSE(IS_ERR(d0));
		ASSERT_EQ(set_limits(vol.sb, USRQUOTA, 0, 0, 1), 0);
		// Writes the entry at once while d0 is still held, instead of waiting for a sync.
		ASSERT_EQ(vol.sb->dq_op->write_dquot(d0), 0);
		const std::vector<uint8_t> &u = vol.v()->file[USRQUOTA];
		size_t e = 5 * kBlk + kHdr;
		EXPECT_EQ(get64(u, e + 32), 1u) << "1 byte is stored as one unit";
		// This answer comes from the dquot in memory, which keeps exact bytes. The file holds
		// whole units of 1024 bytes, so a limit read back from it would be 1024.
		EXPECT_EQ(get(vol.sb, USRQUOTA, 0).d_spc_hardlimit, 1u);
		ASSERT_EQ(set_limits(vol.sb, USRQUOTA, 0, 0, 0), 0);
		ASSERT_EQ(vol.sb->dq_op->write_dquot(d0), 0);
		for (size_t i = 0; i < 64; i++)
			EXPECT_EQ(u[e + i], 0) << i;
		// An all-zero entry means a free slot, and id 0 without limits or usage would look just
		// like one. The mark in the last field keeps the two apart.
		EXPECT_EQ(get64(u, e + 64), 1u) << "inode grace 1 marks the entry used";
		// Read back from the file by a fresh dquot: the mark reads as no grace.
		clear_bit(DQ_READ_B, &d0->dq_flags);
		// The format's own read call refills d0 from the file, where a plain lookup would be
		// answered from memory.
		ASSERT_EQ(vol.sb->s_dquot.ops[USRQUOTA]->read_dqblk(d0), 0);
		EXPECT_EQ(d0->dq_dqb.dqb_itime, 0);
		dqput(d0);
		// Revision 0 keeps 32-bit limits.
		ASSERT_EQ(set_limits(vol.sb, GRPQUOTA, 5, 1025, 0x3fffffffc00ull, 7, 0xffffffff), 0);
		ASSERT_EQ(vol.sync(), 0);
		const std::vector<uint8_t> &g = vol.v()->file[GRPQUOTA];
		e = 5 * kBlk + kHdr;
		EXPECT_EQ(get32(g, e + 0), 5u);
		EXPECT_EQ(get32(g, e + 4), 0xffffffffu);
		EXPECT_EQ(get32(g, e + 8), 7u);
		EXPECT_EQ(get32(g, e + 16), 0xffffffffu);
		EXPECT_EQ(get32(g, e + 20), 2u) << "1025 bytes round up to 2 units";
		(void)kR0;
	});
}

// A file the test builds, with one entry for id 1 of revision 1 and what the step breaks.
std::vector<uint8_t> one_entry_file()
{
	// Id 1 has the bytes 00, 00, 00, 01, so the path is slot 0 of blocks 1, 2 and 3, then slot 1
	// of block 4, at byte 4. The free-entry head stays 0 although block 5 has room; a test that
	// wants insertions to go there must set it.
	std::vector<uint8_t> f = new_v2_file(USRQUOTA, 1);
	f.resize(6 * kBlk);
	put32(f, 20, 6);
	put32(f, 1 * kBlk, 2);
	put32(f, 2 * kBlk, 3);
	put32(f, 3 * kBlk, 4);
	put32(f, 4 * kBlk + 4, 5);
	put16(f, 5 * kBlk + 8, 1);
	put32(f, 5 * kBlk + kHdr, 1);
	put64(f, 5 * kBlk + kHdr + 24, 9);
	return f;
}

TEST(QuotaTreeBadInput, CorruptFilesAreRefusedWithTheirErrors)
{
	struct bad {
		const char *what;
		std::function<void(std::vector<uint8_t> &)> brk;
		int on_err;	    // quota on
		// Looked at only when quota on is expected to succeed.
		int lookup_err;	    // first lookup of id 1
		// Text the log must contain; null skips the check.
		const char *message;
	} cases[] = {
		{"sound", [](std::vector<uint8_t> &) {}, 0, 0, nullptr},
		{"blocks past the file", [](std::vector<uint8_t> &f) { put32(f, 20, 7); }, -EUCLEAN, 0,
		 "Number of blocks too big for quota file size (7168 > 6144)."},
		{"free block past blocks", [](std::vector<uint8_t> &f) { put32(f, 24, 6); }, -EUCLEAN, 0,
		 "Free block number too big (6 >= 6)."},
		{"free entry past blocks", [](std::vector<uint8_t> &f) { put32(f, 28, 9); }, -EUCLEAN, 0,
		 "Block with free entry too big (9 >= 6)."},
		{"free list loops",
		 [](std::vector<uint8_t> &f) {
			 // File and block count grow together, so that 6 and 7 are valid numbers and the loop
			 // 6 -> 7 -> 6 is the one thing wrong.
			 f.resize(8 * kBlk);
			 put32(f, 20, 8);
			 put32(f, 24, 6);
			 put32(f, 6 * kBlk, 7);
			 put32(f, 7 * kBlk, 6);
		 },
		 -EUCLEAN, 0, "Free block list is corrupted or loops at block 6"},
		{"tree link past blocks", [](std::vector<uint8_t> &f) { put32(f, 3 * kBlk, 60); }, 0, -EUCLEAN,
		 "Getting block too big (60 >= 6)"},
		{"tree link to the root", [](std::vector<uint8_t> &f) { put32(f, 2 * kBlk, 1); }, 0, -EUCLEAN,
		 "Getting block too big (1 >= 6)"},
		{"entry missing", [](std::vector<uint8_t> &f) { put32(f, 5 * kBlk + kHdr, 2); }, 0, -EIO,
		 "Quota for id 1 referenced but not present"},
		{"version too new", [](std::vector<uint8_t> &f) { put32(f, 4, 2); }, -EINVAL, 0, nullptr},
	};
	for (auto &c : cases) {
		SCOPED_TRACE(c.what);
		run_in_task([&] {
			// A new volume per case also resets the report rate limit, so earlier cases cannot
			// swallow this one's message.
			volume vol;
			std::vector<uint8_t> f = one_entry_file();
			c.brk(f);
			std::string log = captured([&] { EXPECT_EQ(vol.quota_on(USRQUOTA, f), c.on_err); });
			if (c.on_err == 0) {
				int err = 0;
				log += captured([&] { get(vol.sb, USRQUOTA, 1, &err); });
				EXPECT_EQ(err, c.lookup_err);
				if (!err)
					EXPECT_EQ(get(vol.sb, USRQUOTA, 1).d_ino_count, 9u);
			}
			if (c.message)
				EXPECT_NE(log.find(c.message), std::string::npos) << log;
		});
	}
}

TEST(QuotaTreeBadInput, CorruptDataBlockHeaderStopsInsertion)
{
	run_in_task([] {
		volume vol;
		std::vector<uint8_t> f = one_entry_file();
		put32(f, 28, 5);		 // block 5 has free entries
		put32(f, 5 * kBlk + 0, 600);	 // but its next link leads out of the file
		ASSERT_EQ(vol.quota_on(USRQUOTA, f), -EUCLEAN) << "the list is walked at quota on";
		put32(f, 5 * kBlk + 0, 0);
		put16(f, 5 * kBlk + 8, 40);	 // more entries than fit
		// Quota on follows the list's links but accepts the count of 40; that is checked when an
		// entry is to be added to the block.
		ASSERT_EQ(vol.quota_on(USRQUOTA, f), 0);
		std::string log = captured([&] {
			struct qc_dqblk d = {};
			d.d_fieldmask = QC_INO_COUNT;
			d.d_ino_count = 1;
			// Id 2 has no entry yet, so one is claimed in block 5 during this call, and the error
			// comes back without a sync.
			EXPECT_EQ(dquot_set_dqblk(vol.sb, make_kqid(nullptr, USRQUOTA, 2), &d), -EUCLEAN);
		});
		EXPECT_NE(log.find("Getting dqdh_entries 40 out of range 0-14"), std::string::npos) << log;
		// Id 2 shares tree blocks 1 to 4 with id 1, so the failed insertion had no block to add.
		EXPECT_EQ(vol.v()->file[USRQUOTA].size(), 6 * kBlk) << "nothing written past the file";
	});
}

// quotactl over a qtest volume: its rights and its units.
TEST(Quotactl, RightsAndRecordUnits)
{
	run_in_task([] {
		cred_test::boot_once();
		cred_test::become(0, 0);
		cred_test::user_memory um;
		volume vol;
		ASSERT_EQ(vol.quota_on(USRQUOTA, new_v2_file(USRQUOTA, 1)), 0);
		ASSERT_EQ(set_limits(vol.sb, USRQUOTA, 1000, 0, 1), 0);
		ASSERT_EQ(set_limits(vol.sb, USRQUOTA, 1001, 0, 1025), 0);
		auto dq = um.alloc<struct if_dqblk>();
		auto xq = um.alloc<struct fs_disk_quota>();
		ASSERT_EQ(quotactl_dispatch(vol.sb, USRQUOTA, Q_GETQUOTA, 1000, dq, nullptr), 0);
		EXPECT_EQ(dq->dqb_bhardlimit, 1u) << "1 byte reads as 1 KiB";
		EXPECT_EQ(dq->dqb_valid, (unsigned)QIF_ALL);
		ASSERT_EQ(quotactl_dispatch(vol.sb, USRQUOTA, Q_XGETQUOTA, 1000, xq, nullptr), 0);
		EXPECT_EQ(xq->d_blk_hardlimit, 1u) << "and as 1 basic block";
		EXPECT_EQ(xq->d_version, FS_DQUOT_VERSION);
		EXPECT_EQ(xq->d_flags, FS_USER_QUOTA);
		EXPECT_EQ(xq->d_id, 1000u);
		ASSERT_EQ(quotactl_dispatch(vol.sb, USRQUOTA, Q_GETQUOTA, 1001, dq, nullptr), 0);
		EXPECT_EQ(dq->dqb_bhardlimit, 2u) << "1025 bytes read as 2 KiB";
		ASSERT_EQ(quotactl_dispatch(vol.sb, USRQUOTA, Q_XGETQUOTA, 1001, xq, nullptr), 0);
		// Basic blocks are 512 bytes: 1025 bytes round up to 3 of them, where the KiB record above
		// gave 2.
		EXPECT_EQ(xq->d_blk_hardlimit, 3u);
		// Setting in KiB: back as bytes.
		*dq = {};
		dq->dqb_bhardlimit = 5;
		dq->dqb_valid = QIF_BLIMITS;
		ASSERT_EQ(quotactl_dispatch(vol.sb, USRQUOTA, Q_SETQUOTA, 1002, dq, nullptr), 0);
		EXPECT_EQ(get(vol.sb, USRQUOTA, 1002).d_spc_hardlimit, 5u * 1024);
		*xq = {};
		xq->d_blk_softlimit = 3;
		// The mask names the soft limit alone, so the zero hard limit in the record is ignored.
		xq->d_fieldmask = FS_DQ_BSOFT;
		ASSERT_EQ(quotactl_dispatch(vol.sb, USRQUOTA, Q_XSETQLIM, 1002, xq, nullptr), 0);
		EXPECT_EQ(get(vol.sb, USRQUOTA, 1002).d_spc_softlimit, 3u * 512);
		EXPECT_EQ(get(vol.sb, USRQUOTA, 1002).d_spc_hardlimit, 5u * 1024) << "untouched";
		auto nq = um.alloc<struct if_nextdqblk>();
		ASSERT_EQ(quotactl_dispatch(vol.sb, USRQUOTA, Q_GETNEXTQUOTA, 1001, nq, nullptr), 0);
		EXPECT_EQ(nq->dqb_id, 1001u);
		// 1002 is the highest id with an entry, so a search from 1003 finds nothing.
		ASSERT_EQ(quotactl_dispatch(vol.sb, USRQUOTA, Q_GETNEXTQUOTA, 1003, nq, nullptr), -ENOENT);
		auto fmt = um.alloc<__u32>();
		ASSERT_EQ(quotactl_dispatch(vol.sb, USRQUOTA, Q_GETFMT, 0, fmt, nullptr), 0);
		EXPECT_EQ(*fmt, (__u32)QFMT_VFS_V1);
		EXPECT_EQ(quotactl_dispatch(vol.sb, GRPQUOTA, Q_GETFMT, 0, fmt, nullptr), -ESRCH);
		auto info = um.alloc<struct if_dqinfo>();
		ASSERT_EQ(quotactl_dispatch(vol.sb, USRQUOTA, Q_GETINFO, 0, info, nullptr), 0);
		EXPECT_EQ(info->dqi_flags, (__u32)DQF_SYS_FILE);
		EXPECT_EQ(info->dqi_valid, (__u32)IIF_ALL);
		EXPECT_EQ(info->dqi_bgrace, 604800u);
		// A bit outside IIF_ALL, which makes the whole request invalid.
		info->dqi_valid = 8;
		EXPECT_EQ(quotactl_dispatch(vol.sb, USRQUOTA, Q_SETINFO, 0, info, nullptr), -EINVAL);
		auto st = um.alloc<struct fs_quota_stat>();
		ASSERT_EQ(quotactl_dispatch(vol.sb, USRQUOTA, Q_XGETQSTAT, 0, st, nullptr), 0);
		EXPECT_EQ(st->qs_flags, FS_QUOTA_UDQ_ACCT | FS_QUOTA_UDQ_ENFD);
		EXPECT_EQ(quotactl_dispatch(vol.sb, 3, Q_GETQUOTA, 0, dq, nullptr), -EINVAL);
		EXPECT_EQ(quotactl_dispatch(vol.sb, USRQUOTA, 0x800042, 0, dq, nullptr), -EINVAL);
		EXPECT_EQ(quotactl_dispatch(vol.sb, USRQUOTA, Q_GETQUOTA, 1000, um.end<void>(), nullptr), -EFAULT);

		// Without privilege: one's own user and group only.
		cred_test::become(1000, 1000);
		struct {
			int type;
			int cmd;
			qid_t id;
			int want;
		} rights[] = {
			{USRQUOTA, Q_GETQUOTA, 1000, 0},
			{USRQUOTA, Q_XGETQUOTA, 1000, 0},
			{USRQUOTA, Q_GETQUOTA, 1001, -EPERM},
			{USRQUOTA, Q_XGETQUOTA, 1001, -EPERM},
			{USRQUOTA, Q_SETQUOTA, 1000, -EPERM},
			{USRQUOTA, Q_GETNEXTQUOTA, 1000, -EPERM},
			{USRQUOTA, Q_GETINFO, 0, 0},
			{USRQUOTA, Q_GETFMT, 0, 0},
			{USRQUOTA, Q_SETINFO, 0, -EPERM},
			{USRQUOTA, Q_QUOTAOFF, 0, -EPERM},
		};
		for (auto &r : rights) {
			// Each command expected to succeed gets a buffer of its own record type. Q_SETINFO and
			// Q_QUOTAOFF are given nq, as they are expected to be refused for lack of rights.
			void *addr = r.cmd == Q_GETQUOTA || r.cmd == Q_SETQUOTA ? (void *)dq : r.cmd == Q_XGETQUOTA ? (void *)xq : (void *)nq;
			if (r.cmd == Q_GETINFO)
				addr = info;
			if (r.cmd == Q_GETFMT)
				addr = fmt;
			EXPECT_EQ(quotactl_dispatch(vol.sb, r.type, r.cmd, r.id, (void __user *)addr, nullptr), r.want)
				<< std::hex << r.cmd << " id " << std::dec << r.id;
		}
		// A null device path: only a sync of all volumes.
		EXPECT_EQ(quotactl_call(QCMD(Q_GETQUOTA, USRQUOTA), nullptr, 1000, dq), -ENODEV);
		// The caller is still user 1000, yet the answer is -ENODEV and not -EPERM: the absent path
		// is reported before rights are looked at.
		EXPECT_EQ(quotactl_call(QCMD(Q_QUOTAON, USRQUOTA), nullptr, 0, nullptr), -ENODEV);
		EXPECT_EQ(quotactl_call(QCMD(Q_SYNC, USRQUOTA), nullptr, 0, nullptr), 0);
		// Back to root before vol and um are destroyed at the end of the lambda, since vol's
		// destructor turns quota off.
		cred_test::become(0, 0);
	});
}

} // namespace
