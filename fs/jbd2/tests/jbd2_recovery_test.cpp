// Recovery of logs laid out byte by byte on a RAM disk: only complete transactions replay,
// revokes hide older copies up to and including their own transaction, escaped blocks get
// their magic back, IDs wrap, a clean log is not read, a corrupt commit block fails the load
// with v3 checksums, and the length limit of a journal on both sides.
#include <gtest/gtest.h>

#include "jbd2_images.h"

using namespace jbd2_test;

namespace {

constexpr uint64_t kHome = 2000;

// Loads the journal at block 0 and destroys it again; the load's result and its log.
struct loaded {
	int err = 0;
	tid_t next_tid = 0;
	std::string log;
};

loaded load_and_destroy(ramdisk &disk, uint32_t len)
{
	loaded out;
	journal_t *j = open_journal(disk, 0, len);
	EXPECT_NE(j, nullptr);
	if (!j)
		return out;
	out.log = captured([&] { out.err = jbd2_journal_load(j); });
	out.next_tid = j->j_transaction_sequence;
	jbd2_journal_destroy(j);
	return out;
}

} // namespace

TEST(Jbd2Recovery, OnlyTransactionsWithACommitBlockReplay)
{
	run([] {
		ramdisk disk;
		disk.write(kHome + 1, pattern(0xB0, 0x0b));
		log_image img{disk, 0, {.sequence = 1, .start = 1}, {}};
		img.log = {descriptor(1, {{kHome}}), pattern(1, 0xaa), commit_block(1),
			   descriptor(2, {{kHome + 1}}), pattern(2, 0xbb)};
		img.write();
		loaded l = load_and_destroy(disk, 1025);
		EXPECT_EQ(l.err, 0) << l.log;
		EXPECT_EQ(disk.read(kHome), pattern(1, 0xaa));
		// The second transaction's block stays as it was before.
		EXPECT_EQ(disk.read(kHome + 1), pattern(0xB0, 0x0b));
		// The log ends at ID 2; the next transaction skips it, so that a commit block of
		// the incomplete one left in the log can never pass for a new one.
		EXPECT_EQ(l.next_tid, 3u);
	});
}

TEST(Jbd2Recovery, RevokesHideCopiesUpToTheirOwnTransaction)
{
	struct row {
		const char *what;
		uint32_t revoked_in;
		block want;
	};
	const row rows[] = {
		{"revoked in 6, logged again in 7", 6, pattern(7, 0x77)},
		{"revoked in 7 itself", 7, pattern(0xC0, 0x0c)},
	};
	for (const row &r : rows) {
		run([&] {
			ramdisk disk;
			disk.write(kHome, pattern(0xC0, 0x0c));
			log_image img{disk, 0, {.sequence = 5, .start = 1}, {}};
			img.log = {descriptor(5, {{kHome}}), pattern(5, 0x55), commit_block(5)};
			if (r.revoked_in == 6)
				img.log.push_back(revoke_block(6, {kHome}));
			else
				img.log.push_back(descriptor(6, {{kHome + 3}}));
			if (r.revoked_in == 6)
				img.log.push_back(commit_block(6));
			else {
				img.log.push_back(pattern(6, 0x66));
				img.log.push_back(commit_block(6));
			}
			if (r.revoked_in == 7)
				img.log.push_back(revoke_block(7, {kHome}));
			img.log.push_back(descriptor(7, {{kHome}}));
			img.log.push_back(pattern(7, 0x77));
			img.log.push_back(commit_block(7));
			img.write();
			loaded l = load_and_destroy(disk, 1025);
			EXPECT_EQ(l.err, 0) << r.what << l.log;
			EXPECT_EQ(disk.read(kHome), r.want) << r.what;
		});
	}
}

TEST(Jbd2Recovery, EscapedBlockRegainsTheMagicNumber)
{
	run([] {
		ramdisk disk;
		block logged = pattern(3, 0x3c);
		put_be32(&logged[0], 0); // the writer zeroes the word that was 0xC03B3998
		log_image img{disk, 0, {.sequence = 9, .start = 1}, {}};
		img.log = {descriptor(9, {{kHome, JBD2_FLAG_ESCAPE}, {kHome + 1}}), logged, logged, commit_block(9)};
		img.write();
		loaded l = load_and_destroy(disk, 1025);
		EXPECT_EQ(l.err, 0) << l.log;
		block home = disk.read(kHome);
		EXPECT_EQ(get_be32(&home[0]), 0xC03B3998u);
		EXPECT_TRUE(std::equal(home.begin() + 4, home.end(), logged.begin() + 4));
		// The tag without the flag is replayed as logged.
		EXPECT_EQ(get_be32(&disk.read(kHome + 1)[0]), 0u);
	});
}

TEST(Jbd2Recovery, TransactionIdsWrapToZeroWhichIsLater)
{
	EXPECT_TRUE(tid_gt(0, 0xFFFFFFFFu));
	EXPECT_FALSE(tid_gt(0xFFFFFFFFu, 0));
	EXPECT_TRUE(tid_geq(0, 0));
	EXPECT_FALSE(tid_gt(0, 0));
	run([] {
		ramdisk disk;
		log_image img{disk, 0, {.sequence = 0xFFFFFFFFu, .start = 1}, {}};
		img.log = {descriptor(0xFFFFFFFFu, {{kHome}}), pattern(1, 0x11), commit_block(0xFFFFFFFFu),
			   descriptor(0, {{kHome + 1}}), pattern(2, 0x22), commit_block(0)};
		img.write();
		journal_t *j = open_journal(disk, 0, 1025);
		ASSERT_NE(j, nullptr);
		EXPECT_EQ(jbd2_journal_load(j), 0);
		// The transactions 0xFFFFFFFF and 0 were complete: the log ends at 1, and the next
		// ID is one past that.
		EXPECT_EQ(j->j_transaction_sequence, 2u);
		jbd2_journal_destroy(j);
		EXPECT_EQ(disk.read(kHome), pattern(1, 0x11));
		EXPECT_EQ(disk.read(kHome + 1), pattern(2, 0x22));
	});
}

TEST(Jbd2Recovery, CleanLogIsNotReadAndNothingIsWritten)
{
	run([] {
		ramdisk disk;
		disk.write(kHome, pattern(0xC1, 0x0c));
		log_image img{disk, 0, {.sequence = 41, .start = 0}, {}};
		// A complete transaction in a log the superblock calls clean.
		img.log = {descriptor(41, {{kHome}}), pattern(41, 0x41), commit_block(41)};
		img.write();
		block sb_before = disk.read(0);
		journal_t *j = open_journal(disk, 0, 1025);
		ASSERT_NE(j, nullptr);
		EXPECT_EQ(jbd2_journal_load(j), 0);
		EXPECT_EQ(j->j_transaction_sequence, 42u);
		EXPECT_TRUE(j->j_flags & JBD2_FLUSHED);
		EXPECT_EQ(disk.read(0), sb_before);
		// A flush with nothing committed writes nothing either.
		EXPECT_EQ(jbd2_journal_flush(j), 0);
		EXPECT_EQ(disk.read(0), sb_before);
		jbd2_journal_destroy(j);
		EXPECT_EQ(disk.read(kHome), pattern(0xC1, 0x0c));
	});
}

namespace {

// v3 checksums (with 64BIT): 16-byte tags, tails on descriptor blocks, a summed commit.
uint32_t seed() { return crc32c_of(~0U, kUuid, 16); }

block descriptor_v3(uint32_t seq, uint64_t home, const block &logged)
{
	block b(kBlock, 0);
	put_be32(&b[0], JBD2_MAGIC_NUMBER);
	put_be32(&b[4], JBD2_DESCRIPTOR_BLOCK);
	put_be32(&b[8], seq);
	put_be32(&b[12], (uint32_t)home);
	put_be32(&b[16], JBD2_FLAG_LAST_TAG);
	put_be32(&b[20], (uint32_t)(home >> 32));
	uint8_t seqb[4];
	put_be32(seqb, seq);
	uint32_t c = crc32c_of(seed(), seqb, 4);
	put_be32(&b[24], crc32c_of(c, logged.data(), kBlock));
	memcpy(&b[28], kUuid, 16);
	put_be32(&b[kBlock - 4], crc32c_of(seed(), b.data(), kBlock));
	return b;
}

block commit_v3(uint32_t seq)
{
	block b = commit_block(seq);
	put_be32(&b[48 + 4], 1234567); // h_commit_sec, low word
	put_be32(&b[16], crc32c_of(seed(), b.data(), kBlock));
	return b;
}

} // namespace

TEST(Jbd2Recovery, CorruptCommitBlockWithV3ChecksumsFailsTheLoad)
{
	for (bool corrupt : {false, true}) {
		run([&] {
			ramdisk disk;
			log_image img{disk,
				      0,
				      {.sequence = 1,
				       .start = 1,
				       .incompat = JBD2_FEATURE_INCOMPAT_CSUM_V3 | JBD2_FEATURE_INCOMPAT_64BIT},
				      {}};
			block c2 = commit_v3(2);
			if (corrupt)
				c2[60] ^= 1; // a byte past the fields, still summed
			img.log = {descriptor_v3(1, kHome, pattern(1, 0x11)), pattern(1, 0x11), commit_v3(1),
				   descriptor_v3(2, kHome + 1, pattern(2, 0x22)), pattern(2, 0x22), c2};
			img.write();
			loaded l = load_and_destroy(disk, 1025);
			if (corrupt) {
				EXPECT_EQ(l.err, -EUCLEAN);
				EXPECT_EQ(count_of(l.log, "JBD2: journal transaction 2 on " + disk.name() + " is corrupt."), 1u)
					<< l.log;
				EXPECT_EQ(disk.read(kHome + 1), block(kBlock, 0));
			} else {
				EXPECT_EQ(l.err, 0) << l.log;
				EXPECT_EQ(disk.read(kHome + 1), pattern(2, 0x22));
			}
			// The first transaction replays either way.
			EXPECT_EQ(disk.read(kHome), pattern(1, 0x11));
		});
	}
}

TEST(Jbd2Recovery, JournalLengthLimitOnBothSides)
{
	struct row {
		uint32_t maxlen;
		int err;
	};
	// s_first = 1: 1 + 1023 blocks loads, 1 + 1022 does not.
	for (const row &r : {row{1024, 0}, row{1023, -EIO}}) {
		run([&] {
			ramdisk disk;
			log_image img{disk, 0, {.maxlen = r.maxlen, .sequence = 3, .start = 0}, {}};
			img.write();
			loaded l = load_and_destroy(disk, r.maxlen);
			EXPECT_EQ(l.err, r.err) << r.maxlen << l.log;
			EXPECT_EQ(count_of(l.log, "JBD2: Journal too short (blocks 1-1023)."), r.err ? 1u : 0u) << l.log;
		});
	}
}

TEST(Jbd2Recovery, VersionOneSuperblockHasNoFeatures)
{
	run([] {
		ramdisk disk;
		// 64BIT in a version 1 superblock counts for nothing: tags stay 8 bytes.
		log_image img{disk,
			      0,
			      {.sequence = 1, .start = 1, .blocktype = JBD2_SUPERBLOCK_V1,
			       .incompat = JBD2_FEATURE_INCOMPAT_64BIT},
			      {}};
		img.log = {descriptor(1, {{kHome}, {kHome + 1}}), pattern(1, 0x11), pattern(2, 0x22), commit_block(1)};
		img.write();
		loaded l = load_and_destroy(disk, 1025);
		EXPECT_EQ(l.err, 0) << l.log;
		EXPECT_EQ(disk.read(kHome), pattern(1, 0x11));
		EXPECT_EQ(disk.read(kHome + 1), pattern(2, 0x22));
	});
}

TEST(Jbd2Recovery, JournalInodeWhoseFirstBlockIsAHoleCannotBeOpened)
{
	run([] {
		ramdisk disk;
		// Logical block 0 unmapped, 1-1024 mapped: no superblock to find.
		g_runs = {{1, 3000, 1024}};
		std::string log;
		{
			vfs_test::libtest fs;
			fs.sb->s_bdev = disk.bdev;
			fs.sb->s_blocksize = kBlock;
			fs.sb->s_blocksize_bits = 12;
			struct inode *inode = new_inode(fs.sb);
			inode->i_ino = 8;
			inode->i_size = 1025 * kBlock;
			inode->i_mapping->a_ops = &journal_inode_aops;
			journal_t *j = nullptr;
			log = captured([&] { j = jbd2_journal_init_inode(inode); });
			EXPECT_EQ(j, nullptr);
			iput(inode);
			fs.sb->s_bdev = nullptr;
		}
		EXPECT_EQ(count_of(log, "jbd2_journal_init_inode: Cannot locate journal superblock"), 1u) << log;
		// Mapped from block 0 on, the same inode opens, named after the device and inode 8.
		g_runs = {{0, 3000, 1025}};
		log_image img{disk, 3000, {.sequence = 1, .start = 0}, {}};
		img.write();
		inode_journal ij(disk, 1025);
		ASSERT_NE(ij.j, nullptr);
		EXPECT_STREQ(ij.j->j_devname, (disk.name() + "-8").c_str());
		EXPECT_EQ(jbd2_journal_load(ij.j), 0);
	});
}

TEST(Jbd2Recovery, HeadersThatLeadRoundTheLogEndTheLoadInsteadOfLooping)
{
	run([] {
		ramdisk disk;
		// Descriptors of transaction 1 in every other block, each naming one block: the
		// scan skips from one to the next round the whole log and back to the first.
		log_image img{disk, 0, {.sequence = 1, .start = 1}, {}};
		for (int n = 0; n < 1024; n++)
			img.log.push_back(n % 2 ? pattern(1, 1) : descriptor(1, {{kHome}}));
		img.write();
		loaded l = load_and_destroy(disk, 1025);
		EXPECT_EQ(l.err, -EIO);
		EXPECT_EQ(count_of(l.log, "JBD2: log of " + disk.name() + " runs round onto itself at block 1"), 1u) << l.log;
		EXPECT_EQ(count_of(l.log, "JBD2: recovery failed"), 1u);
		EXPECT_EQ(disk.read(kHome), block(kBlock, 0));
	});
}

TEST(Jbd2Recovery, WipeClearsOrIgnoresTheLogWithoutReplayingIt)
{
	for (int write : {0, 1}) {
		run([&] {
			ramdisk disk;
			log_image img{disk, 0, {.sequence = 4, .start = 1}, {}};
			img.log = {descriptor(4, {{kHome}}), pattern(4, 0x44), commit_block(4)};
			img.write();
			journal_t *j = open_journal(disk, 0, 1025);
			ASSERT_NE(j, nullptr);
			int err = 0;
			std::string log = captured([&] { err = jbd2_journal_wipe(j, write); });
			EXPECT_EQ(err, 0);
			EXPECT_EQ(count_of(log, std::string("JBD2: ") + (write ? "Clearing" : "Ignoring") +
							" recovery information on journal"),
				  1u)
				<< log;
			// The scan found transaction 4 complete: the next ID is past it.
			EXPECT_EQ(j->j_transaction_sequence, 6u);
			EXPECT_EQ(get_be32(&disk.read(0)[28]), write ? 0u : 1u);
			EXPECT_EQ(disk.read(kHome), block(kBlock, 0));
			jbd2_journal_destroy(j);
		});
	}
}
