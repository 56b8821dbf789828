// Handles and commits on a loaded journal over a RAM disk: nesting, the credit limits, one
// credit per buffer, the aborted journal's answers, what a commit writes to the log
// (escaped blocks, revoke blocks of 509 records, a cancelled revoke), commit requests, the
// info file, and the abort's record in the superblock.
#include <gtest/gtest.h>

#include "jbd2_fixture.h"

#include <map>

#include "../../proc/tests/proc_fixture.h"
#include "../../../kernel/trace/tests/trace_ring_lines.h"

#include <trace/events/jbd2.h>

extern "C" struct trace_event_call event_jbd2_start_commit, event_jbd2_commit_locking, event_jbd2_commit_flushing,
	event_jbd2_commit_logging, event_jbd2_end_commit, event_jbd2_handle_start, event_jbd2_handle_stats,
	event_jbd2_write_superblock, event_jbd2_run_stats;

using namespace jbd2_test;

namespace {

constexpr uint64_t kHome = 2000;

// A journal of 1025 blocks at block 0 (credit limit 1025 / 4 = 256), loaded.
struct loaded_journal {
	ramdisk disk;
	journal_t *j = nullptr;
	explicit loaded_journal(uint32_t incompat = 0, uint32_t maxlen = 1025)
	{
		log_image img{disk, 0, {.maxlen = maxlen, .sequence = 1, .start = 0, .incompat = incompat}, {}};
		img.write();
		j = open_journal(disk, 0, maxlen);
		EXPECT_NE(j, nullptr);
		EXPECT_EQ(jbd2_journal_load(j), 0);
	}
	~loaded_journal()
	{
		if (j)
			jbd2_journal_destroy(j);
	}
	// Write access, new contents and dirtying of one home block under the handle.
	int rewrite(handle_t *h, uint64_t b, const block &contents)
	{
		struct buffer_head *bh = home_bh(disk, b);
		int err = jbd2_journal_get_write_access(h, bh);
		if (!err) {
			memcpy(bh->b_data, contents.data(), kBlock);
			err = jbd2_journal_dirty_metadata(h, bh);
		}
		brelse(bh);
		return err;
	}
	// Commits the running transaction and waits for it, and for the commit thread's
	// statistics of it, which it adds after it woke the waiters.
	void commit()
	{
		EXPECT_EQ(jbd2_journal_force_commit(j), 0);
		EXPECT_TRUE(wait_until([&] {
			spin_lock(&j->j_history_lock);
			unsigned long n = j->j_stats.ts_tid;
			spin_unlock(&j->j_history_lock);
			return n == (unsigned long)(j->j_commit_sequence - first_tid + 1);
		}));
	}
	tid_t first_tid = 2; // a clean log of sequence 1 starts at 2
};

} // namespace

TEST(Jbd2Handles, NestedStartReturnsTheSameHandle)
{
	run([] {
		loaded_journal lj;
		handle_t *h1 = jbd2_journal_start(lj.j, 4);
		ASSERT_FALSE(IS_ERR(h1));
		EXPECT_EQ(journal_current_handle(), h1);
		EXPECT_TRUE(current->flags & PF_MEMALLOC_NOFS);
		handle_t *h2 = jbd2_journal_start(lj.j, 4);
		EXPECT_EQ(h2, h1);
		EXPECT_EQ(h1->h_ref, 2);
		EXPECT_EQ(jbd2_journal_stop(h2), 0);
		EXPECT_EQ(journal_current_handle(), h1);
		EXPECT_EQ(jbd2_journal_stop(h1), 0);
		EXPECT_EQ(journal_current_handle(), nullptr);
		EXPECT_FALSE(current->flags & PF_MEMALLOC_NOFS);
		// A journal-less file system's nesting count in the word is no handle.
		for (uintptr_t count : {1u, 4095u}) {
			current->journal_info = (void *)count;
			EXPECT_EQ(journal_current_handle(), nullptr) << count;
		}
		current->journal_info = nullptr;
	});
}

TEST(Jbd2Handles, MoreThanAQuarterOfTheJournalIsRefused)
{
	run([] {
		loaded_journal lj;
		EXPECT_EQ(lj.j->j_max_transaction_buffers, 256);
		handle_t *h = nullptr;
		std::string log = captured([&] { h = jbd2_journal_start(lj.j, 257); });
		EXPECT_EQ(PTR_ERR(h), -ENOSPC);
		EXPECT_EQ(count_of(log, std::string("JBD2: ") + current->comm +
						" wants too many credits credits:257 rsv_credits:0 max:256"),
			  1u)
			<< log;
		h = jbd2_journal_start(lj.j, 256);
		ASSERT_FALSE(IS_ERR(h));
		EXPECT_EQ(jbd2_journal_stop(h), 0);
		// The limit counts the reserved handle's credits too.
		log = captured([&] { h = jbd2__journal_start(lj.j, 200, 57, GFP_NOFS, 0, 0); });
		EXPECT_EQ(PTR_ERR(h), -ENOSPC);
		EXPECT_EQ(count_of(log, "credits:200 rsv_credits:57 max:256"), 1u) << log;
	});
}

TEST(Jbd2Handles, DirtyingTwiceCostsOneCreditAndNoneLeftIsEnospc)
{
	run([] {
		loaded_journal lj;
		handle_t *h = jbd2_journal_start(lj.j, 2);
		ASSERT_FALSE(IS_ERR(h));
		struct buffer_head *a = home_bh(lj.disk, kHome), *b = home_bh(lj.disk, kHome + 1),
				   *c = home_bh(lj.disk, kHome + 2);
		EXPECT_EQ(jbd2_journal_get_write_access(h, a), 0);
		EXPECT_EQ(jbd2_journal_dirty_metadata(h, a), 0);
		EXPECT_EQ(jbd2_journal_dirty_metadata(h, a), 0);
		EXPECT_EQ(h->h_buffer_credits, 1);
		EXPECT_EQ(jbd2_journal_get_write_access(h, b), 0);
		EXPECT_EQ(jbd2_journal_dirty_metadata(h, b), 0);
		EXPECT_EQ(h->h_buffer_credits, 0);
		EXPECT_EQ(jbd2_journal_get_write_access(h, c), 0);
		EXPECT_EQ(jbd2_journal_dirty_metadata(h, c), -ENOSPC);
		// Forgetting a buffer this transaction dirtied gives its credit back.
		get_bh(b);
		EXPECT_EQ(jbd2_journal_forget(h, b), 0);
		EXPECT_EQ(h->h_buffer_credits, 1);
		EXPECT_EQ(jbd2_journal_dirty_metadata(h, c), 0);
		EXPECT_EQ(jbd2_journal_stop(h), 0);
		brelse(a);
		brelse(b);
		brelse(c);
	});
}

TEST(Jbd2Handles, AbortedJournalRefusesAccessDirtyAndForgetAndStopIsEio)
{
	run([] {
		loaded_journal lj;
		handle_t *h = jbd2_journal_start(lj.j, 4);
		ASSERT_FALSE(IS_ERR(h));
		struct buffer_head *a = home_bh(lj.disk, kHome), *b = home_bh(lj.disk, kHome + 1);
		EXPECT_EQ(jbd2_journal_get_write_access(h, a), 0);
		std::string log = captured([&] { jbd2_journal_abort(lj.j, -EIO); });
		EXPECT_EQ(count_of(log, "Aborting journal on device " + lj.disk.name() + "."), 1u) << log;
		EXPECT_EQ(jbd2_journal_get_write_access(h, b), -EROFS);
		EXPECT_EQ(jbd2_journal_get_create_access(h, b), -EROFS);
		EXPECT_EQ(jbd2_journal_get_undo_access(h, b), -EROFS);
		EXPECT_EQ(jbd2_journal_dirty_metadata(h, a), -EROFS);
		EXPECT_EQ(jbd2_journal_forget(h, a), -EROFS);
		EXPECT_EQ(jbd2_journal_stop(h), -EIO);
		EXPECT_EQ(PTR_ERR(jbd2_journal_start(lj.j, 1)), -EROFS);
		brelse(a);
		brelse(b);
		// Destroying an aborted journal reports it.
		EXPECT_EQ(jbd2_journal_destroy(lj.j), -EIO);
		lj.j = nullptr;
	});
}

TEST(Jbd2Handles, AbortWithEioThenShutdownKeepsTheRecordedError)
{
	struct row {
		std::vector<int> aborts;
		uint32_t s_errno;
	};
	const row rows[] = {
		{{-EIO, -ESHUTDOWN}, 0xFFFFFFFBu}, // -5 survives the shutdown
		{{-ESHUTDOWN}, 0},                 // a shutdown alone is no error
		{{-EIO, -EROFS}, 0xFFFFFFFBu},     // any other second abort changes nothing
	};
	for (const row &r : rows) {
		run([&] {
			loaded_journal lj;
			captured([&] {
				for (int e : r.aborts)
					jbd2_journal_abort(lj.j, e);
			});
			EXPECT_EQ(get_be32(&lj.disk.read(0)[32]), r.s_errno) << r.aborts.size();
			EXPECT_EQ(lj.j->j_errno, r.aborts.size() == 2 && r.aborts[1] == -ESHUTDOWN ? -ESHUTDOWN : r.aborts[0]);
			EXPECT_EQ(jbd2_journal_destroy(lj.j), -EIO);
			lj.j = nullptr;
		});
	}
}

TEST(Jbd2Commit, MagicFirstWordIsLoggedEscapedAndReplaysWithIt)
{
	run([] {
		loaded_journal lj;
		block b = pattern(0x33, 0x3c);
		put_be32(&b[0], 0xC03B3998u);
		handle_t *h = jbd2_journal_start(lj.j, 2);
		ASSERT_FALSE(IS_ERR(h));
		EXPECT_EQ(lj.rewrite(h, kHome, b), 0);
		EXPECT_EQ(jbd2_journal_stop(h), 0);
		lj.commit();
		// Log block 1 is the descriptor: one 8-byte tag for 2000 with ESCAPE | LAST_TAG and the UUID.
		block d = lj.disk.read(1);
		EXPECT_EQ(get_be32(&d[0]), 0xC03B3998u);
		EXPECT_EQ(get_be32(&d[4]), 1u);
		// The clean superblock said sequence 1: the first transaction after it is 2.
		EXPECT_EQ(get_be32(&d[8]), 2u);
		EXPECT_EQ(get_be32(&d[12]), 2000u);
		EXPECT_EQ(get_be16(&d[18]), 1u | 8u);
		EXPECT_TRUE(std::equal(kUuid, kUuid + 16, d.begin() + 20));
		block logged = lj.disk.read(2);
		EXPECT_EQ(get_be32(&logged[0]), 0u);
		EXPECT_TRUE(std::equal(logged.begin() + 4, logged.end(), b.begin() + 4));
		block c = lj.disk.read(3);
		EXPECT_EQ(get_be32(&c[4]), 2u);
		EXPECT_EQ(get_be32(&c[8]), 2u);
		// The live buffer kept its magic; the home block is not written before the checkpoint.
		struct buffer_head *bh = home_bh(lj.disk, kHome);
		EXPECT_EQ(get_be32((uint8_t *)bh->b_data), 0xC03B3998u);
		brelse(bh);
		EXPECT_EQ(lj.disk.read(kHome), block(kBlock, 0));
		// Cut here: a second disk gets the device as it is, and its load replays the block.
		ramdisk copy;
		for (uint64_t n = 0; n < 4; n++)
			copy.write(n, lj.disk.read(n));
		journal_t *j2 = open_journal(copy, 0, 1025);
		ASSERT_NE(j2, nullptr);
		EXPECT_EQ(jbd2_journal_load(j2), 0);
		EXPECT_EQ(jbd2_journal_destroy(j2), 0);
		EXPECT_EQ(copy.read(kHome), b);
		// The journal's own destroy writes the block home.
		EXPECT_EQ(jbd2_journal_destroy(lj.j), 0);
		lj.j = nullptr;
		EXPECT_EQ(lj.disk.read(kHome), b);
		EXPECT_EQ(get_be32(&lj.disk.read(0)[28]), 0u); // s_start: clean
	});
}

TEST(Jbd2Commit, RevokeBlockHolds509RecordsWith64BitAndV3)
{
	run([] {
		loaded_journal lj(JBD2_FEATURE_INCOMPAT_64BIT | JBD2_FEATURE_INCOMPAT_CSUM_V3);
		handle_t *h = jbd2_journal_start(lj.j, 1);
		ASSERT_FALSE(IS_ERR(h));
		for (uint64_t n = 0; n < 510; n++)
			EXPECT_EQ(jbd2_journal_revoke(h, 0x100000000ULL + n, nullptr), 0);
		EXPECT_EQ(jbd2_journal_stop(h), 0);
		lj.commit();
		block r1 = lj.disk.read(1), r2 = lj.disk.read(2), c = lj.disk.read(3);
		EXPECT_EQ(get_be32(&r1[4]), 5u);
		EXPECT_EQ(get_be32(&r1[12]), 16u + 509u * 8u);
		EXPECT_EQ(get_be32(&r2[4]), 5u);
		EXPECT_EQ(get_be32(&r2[12]), 16u + 8u);
		EXPECT_EQ(get_be32(&c[4]), 2u);
		// Each record is a big-endian 64-bit block number; the tail holds the checksum.
		EXPECT_EQ(get_be32(&r1[16]), 1u);
		uint32_t seedv = crc32c_of(~0U, kUuid, 16);
		for (block *rb : {&r1, &r2}) {
			block z = *rb;
			put_be32(&z[kBlock - 4], 0);
			EXPECT_EQ(get_be32(&(*rb)[kBlock - 4]), crc32c_of(seedv, z.data(), kBlock));
		}
		// The revoke turned the feature on in the superblock.
		EXPECT_TRUE(get_be32(&lj.disk.read(0)[40]) & JBD2_FEATURE_INCOMPAT_REVOKE);
	});
}

TEST(Jbd2Commit, RevokeThenWriteAccessInOneTransactionWritesNoRevokeBlock)
{
	for (bool reuse : {false, true}) {
		run([&] {
			loaded_journal lj;
			struct buffer_head *bh = home_bh(lj.disk, kHome + 5);
			handle_t *h = jbd2_journal_start(lj.j, 2);
			ASSERT_FALSE(IS_ERR(h));
			EXPECT_EQ(jbd2_journal_revoke(h, kHome + 5, nullptr), 0);
			EXPECT_TRUE(buffer_revoked(bh));
			if (reuse) {
				EXPECT_EQ(jbd2_journal_get_write_access(h, bh), 0);
				EXPECT_FALSE(buffer_revoked(bh));
			}
			EXPECT_EQ(lj.rewrite(h, kHome + 6, pattern(6, 0x66)), 0);
			if (reuse) {
				memcpy(bh->b_data, pattern(5, 0x55).data(), kBlock);
				EXPECT_EQ(jbd2_journal_dirty_metadata(h, bh), 0);
			}
			EXPECT_EQ(jbd2_journal_stop(h), 0);
			lj.commit();
			// Without the reuse the log starts with the revoke block; with it, with the descriptor.
			EXPECT_EQ(get_be32(&lj.disk.read(1)[4]), reuse ? 1u : 5u);
			brelse(bh);
		});
	}
}

TEST(Jbd2Commit, RequestingTheRunningTransactionTwiceIsOneThenZero)
{
	run([] {
		loaded_journal lj;
		handle_t *h = jbd2_journal_start(lj.j, 1);
		ASSERT_FALSE(IS_ERR(h));
		tid_t tid = h->h_transaction->t_tid;
		EXPECT_EQ(lj.rewrite(h, kHome, pattern(1, 1)), 0);
		EXPECT_EQ(jbd2_journal_stop(h), 0);
		EXPECT_EQ(jbd2_log_start_commit(lj.j, tid), 1);
		EXPECT_EQ(jbd2_log_start_commit(lj.j, tid), 0);
		EXPECT_EQ(jbd2_log_wait_commit(lj.j, tid), 0);
		EXPECT_EQ(lj.j->j_commit_sequence, tid);
		EXPECT_EQ(jbd2_transaction_committed(lj.j, tid), 1);
	});
}

TEST(Jbd2Commit, InfoFileShowsOneLineUntilTheFirstCommit)
{
	run([] {
		loaded_journal lj;
		std::string path = "fs/jbd2/" + lj.disk.name() + "/info";
		{
			proc_test::proc_mount m;
			EXPECT_EQ(m.read(path), "0 transactions (0 requested), each up to 256 blocks\n");
		}
		handle_t *h = jbd2_journal_start(lj.j, 1);
		ASSERT_FALSE(IS_ERR(h));
		EXPECT_EQ(lj.rewrite(h, kHome, pattern(1, 1)), 0);
		EXPECT_EQ(jbd2_journal_stop(h), 0);
		lj.commit();
		proc_test::proc_mount m;
		auto lines = proc_test::lines_of(m.read(path));
		ASSERT_GE(lines.size(), 12u);
		EXPECT_EQ(lines[0], "1 transactions (1 requested), each up to 256 blocks");
		EXPECT_EQ(lines[1], "average: ");
		EXPECT_EQ(lines[9], "  1 handles per transaction");
		EXPECT_EQ(lines[11], "  3 logged blocks per transaction");
	});
}

// The journal on a memory disk whose driver holds the committing transaction's revoke
// block until the test lets it go: the transaction is then committing with its metadata
// still to be logged.
TEST(Jbd2Commit, WriteAccessDuringTheCommitWorksOnAFrozenCopy)
{
	run([] {
		block_test::memdisk d({.name = "jfrozen", .sectors = 3000 * 8});
		std::atomic<bool> hold{true}, held{false};
		d.on_bio = [&](struct bio *bio) {
			if (op_is_write(bio->bi_opf) && bio->bi_iter.bi_sector == 1 * 8 && hold) {
				held = true;
				while (hold)
					host_yield();
			}
			d.serve(bio);
		};
		struct block_device *bdev =
			blkdev_get_by_dev(disk_devt(d.disk), FMODE_READ | FMODE_WRITE, nullptr);
		ASSERT_FALSE(IS_ERR(bdev));
		ASSERT_EQ(set_blocksize(bdev, kBlock), 0);
		block sb = superblock({.maxlen = 1025, .sequence = 1, .start = 0});
		d.pages[0] = alloc_page(GFP_KERNEL | __GFP_ZERO);
		memcpy(page_address(d.pages[0]), sb.data(), kBlock);
		journal_t *j = jbd2_journal_init_dev(bdev, bdev, 0, 1025, (int)kBlock);
		ASSERT_NE(j, nullptr);
		ASSERT_EQ(jbd2_journal_load(j), 0);
		auto logged = [&](uint64_t n) {
			block b(kBlock, 0);
			if (d.pages[n])
				memcpy(b.data(), page_address(d.pages[n]), kBlock);
			return b;
		};

		struct buffer_head *bh = __getblk(bdev, kHome, kBlock);
		lock_buffer(bh);
		handle_t *h = jbd2_journal_start(j, 1);
		ASSERT_FALSE(IS_ERR(h));
		EXPECT_EQ(jbd2_journal_get_create_access(h, bh), 0);
		memcpy(bh->b_data, pattern(1, 0x01).data(), kBlock);
		set_buffer_uptodate(bh);
		unlock_buffer(bh);
		EXPECT_EQ(jbd2_journal_dirty_metadata(h, bh), 0);
		EXPECT_EQ(jbd2_journal_revoke(h, kHome + 100, nullptr), 0);
		tid_t first = h->h_transaction->t_tid;
		EXPECT_EQ(jbd2_journal_stop(h), 0);
		EXPECT_EQ(jbd2_log_start_commit(j, first), 1);
		ASSERT_TRUE(wait_until([&] { return held.load(); }));

		// The block is still to be logged by the committing transaction.
		struct journal_head *jh = bh2jh(bh);
		EXPECT_EQ(jh->b_transaction, j->j_committing_transaction);
		EXPECT_EQ(jh->b_jlist, (unsigned)BJ_Metadata);
		h = jbd2_journal_start(j, 1);
		ASSERT_FALSE(IS_ERR(h));
		EXPECT_EQ(jbd2_journal_get_write_access(h, bh), 0);
		ASSERT_NE(jh->b_frozen_data, nullptr);
		EXPECT_EQ(jh->b_next_transaction, h->h_transaction);
		memcpy(bh->b_data, pattern(2, 0x02).data(), kBlock);
		EXPECT_EQ(jbd2_journal_dirty_metadata(h, bh), 0);
		tid_t second = h->h_transaction->t_tid;
		EXPECT_EQ(jbd2_journal_stop(h), 0);
		hold = false;
		EXPECT_EQ(jbd2_log_wait_commit(j, first), 0);
		// Revoke block at 1, descriptor at 2, the old bytes at 3, commit at 4.
		EXPECT_EQ(get_be32(&logged(1)[4]), 5u);
		EXPECT_EQ(get_be32(&logged(2)[4]), 1u);
		EXPECT_EQ(logged(3), pattern(1, 0x01));
		EXPECT_EQ(get_be32(&logged(4)[4]), 2u);
		EXPECT_EQ(jbd2_log_start_commit(j, second), 1);
		EXPECT_EQ(jbd2_log_wait_commit(j, second), 0);
		EXPECT_EQ(logged(6), pattern(2, 0x02));
		brelse(bh);
		EXPECT_EQ(jbd2_journal_destroy(j), 0);
		blkdev_put(bdev, FMODE_READ | FMODE_WRITE);
	});
}

// One handle and its commit as the "jbd2" events show them, device first.
TEST(Jbd2Commit, HandleAndCommitAreTraced)
{
	run([] {
		loaded_journal lj;
		trace_test::event_recorder rec({&event_jbd2_start_commit, &event_jbd2_commit_locking,
						&event_jbd2_commit_flushing, &event_jbd2_commit_logging, &event_jbd2_end_commit,
						&event_jbd2_handle_start, &event_jbd2_handle_stats, &event_jbd2_write_superblock,
						&event_jbd2_run_stats});
		handle_t *h = jbd2__journal_start(lj.j, 3, 0, GFP_NOFS, 4, 77);
		ASSERT_FALSE(IS_ERR(h));
		EXPECT_EQ(lj.rewrite(h, kHome, pattern(1, 1)), 0);
		EXPECT_EQ(jbd2_journal_stop(h), 0);
		lj.commit();
		std::string dev = "dev " + std::to_string(MAJOR(lj.disk.bdev->bd_dev)) + "," +
				  std::to_string(MINOR(lj.disk.bdev->bd_dev));
		std::vector<std::string> lines = rec.lines();
		auto has = [&](const std::string &l) { return std::count(lines.begin(), lines.end(), l + "\n"); };
		EXPECT_EQ(has("jbd2_handle_start: " + dev + " tid 2 type 4 line_no 77 requested_blocks 3"), 1);
		EXPECT_EQ(has("jbd2_handle_stats: " + dev +
			      " tid 2 type 4 line_no 77 interval 0 sync 0 requested_blocks 3 dirtied_blocks 1"),
			  1);
		for (const char *e : {"jbd2_start_commit", "jbd2_commit_locking", "jbd2_commit_flushing", "jbd2_commit_logging"})
			EXPECT_EQ(has(std::string(e) + ": " + dev + " transaction 2 sync 0"), 1) << e;
		// The clean superblock's tail is written before the first commit, synchronously.
		EXPECT_EQ(has("jbd2_write_superblock: " + dev + " write_op " + ([] {
			char b[16];
			snprintf(b, sizeof(b), "%x", REQ_SYNC);
			return std::string(b);
		})()),
			  1);
		EXPECT_EQ(has("jbd2_end_commit: " + dev + " transaction 2 sync 0 head 2"), 1);
		// Blocks are the credits left outstanding: 3 asked, 2 given back at the stop.
		size_t stats = 0;
		for (auto &l : lines)
			stats += l.rfind("jbd2_run_stats: " + dev + " tid 2 wait 0 ", 0) == 0 &&
				 l.find(" handle_count 1 blocks 1 blocks_logged 3\n") != std::string::npos;
		EXPECT_EQ(stats, 1u);
	});
}

// Twenty transactions of 200 blocks through a log of 1024: handles wait for log space,
// checkpoints write the oldest transactions home and the tail moves round the log several
// times. A cut after the last commit recovers every block to its last transaction.
TEST(Jbd2Checkpoint, LogWrapsAndTheTailFollowsTheCheckpoints)
{
	run([] {
		loaded_journal lj;
		constexpr uint64_t kSets = 3, kPer = 200, kBase = 3000;
		auto content = [](int t, uint64_t i) { return pattern((uint32_t)(t << 16 | i), (uint8_t)(t * 13 + i)); };
		std::map<uint64_t, int> last;
		for (int t = 0; t < 20; t++) {
			handle_t *h = jbd2_journal_start(lj.j, (int)kPer);
			ASSERT_FALSE(IS_ERR(h));
			uint64_t set = (uint64_t)t % kSets;
			for (uint64_t i = 0; i < kPer; i++) {
				uint64_t b = kBase + set * kPer + i;
				ASSERT_EQ(lj.rewrite(h, b, content(t, i)), 0);
				last[b] = t;
			}
			ASSERT_EQ(jbd2_journal_stop(h), 0);
			lj.commit();
		}
		// 20 commits of 202 blocks went through 1024 log blocks: the tail moved.
		EXPECT_TRUE(tid_gt(lj.j->j_tail_sequence, 2));
		EXPECT_EQ(lj.j->j_commit_sequence, 21u);
		// The cut: the device as it is, copied block for block.
		ramdisk copy;
		for (uint64_t n = 0; n < 1025; n++)
			copy.write(n, lj.disk.read(n));
		for (auto &[b, t] : last)
			copy.write(b, lj.disk.read(b));
		journal_t *j2 = open_journal(copy, 0, 1025);
		ASSERT_NE(j2, nullptr);
		EXPECT_EQ(jbd2_journal_load(j2), 0);
		EXPECT_EQ(jbd2_journal_destroy(j2), 0);
		for (auto &[b, t] : last)
			ASSERT_EQ(copy.read(b), content(t, (b - kBase) % kPer)) << b;
		EXPECT_EQ(jbd2_journal_destroy(lj.j), 0);
		lj.j = nullptr;
		for (auto &[b, t] : last)
			ASSERT_EQ(lj.disk.read(b), content(t, (b - kBase) % kPer)) << b;
	});
}

// Locked updates hold new handles back; a reserved handle made before still starts (the
// locker waits for it), and the held handle starts once updates are unlocked.
TEST(Jbd2Handles, LockedUpdatesHoldNewHandlesButNotReservedOnes)
{
	run([] {
		loaded_journal lj;
		handle_t *h = jbd2__journal_start(lj.j, 1, 2, GFP_NOFS, 0, 0);
		ASSERT_FALSE(IS_ERR(h));
		handle_t *rsv = h->h_rsv_handle;
		ASSERT_NE(rsv, nullptr);
		EXPECT_TRUE(rsv->h_reserved);
		h->h_rsv_handle = nullptr;
		EXPECT_EQ(jbd2_journal_stop(h), 0);
		EXPECT_EQ(atomic_read(&lj.j->j_reserved_credits), 2);

		std::atomic<bool> locked{false}, started{false};
		sim_task locker, starter;
		locker.start(2, [&] {
			jbd2_journal_lock_updates(lj.j);
			locked = true;
		});
		// The locker waits for the reserved credits to go.
		settle();
		EXPECT_FALSE(locked.load());
		EXPECT_EQ(lj.j->j_barrier_count, 1);
		EXPECT_EQ(jbd2_journal_start_reserved(rsv, 0, 0), 0);
		EXPECT_EQ(atomic_read(&lj.j->j_reserved_credits), 0);
		EXPECT_EQ(jbd2_journal_stop(rsv), 0);
		ASSERT_TRUE(wait_until([&] { return locked.load(); }));
		starter.start(3, [&] {
			handle_t *h2 = jbd2_journal_start(lj.j, 1);
			started = true;
			if (!IS_ERR(h2))
				jbd2_journal_stop(h2);
		});
		settle();
		EXPECT_FALSE(started.load());
		jbd2_journal_unlock_updates(lj.j);
		EXPECT_TRUE(starter.finish());
		EXPECT_TRUE(started.load());
		EXPECT_TRUE(locker.finish());
	});
}

TEST(Jbd2Handles, AskingForChecksumsV2TurnsOnV3)
{
	run([] {
		loaded_journal lj;
		EXPECT_EQ(jbd2_journal_set_features(lj.j, 0, 0, JBD2_FEATURE_INCOMPAT_CSUM_V2), 1);
		EXPECT_TRUE(jbd2_has_feature_csum3(lj.j));
		EXPECT_FALSE(jbd2_has_feature_csum2(lj.j));
		EXPECT_EQ(journal_tag_bytes(lj.j), 16u);
		// The next superblock write carries the feature, the type and a valid checksum.
		handle_t *h = jbd2_journal_start(lj.j, 1);
		ASSERT_FALSE(IS_ERR(h));
		EXPECT_EQ(lj.rewrite(h, kHome, pattern(1, 1)), 0);
		EXPECT_EQ(jbd2_journal_stop(h), 0);
		lj.commit();
		block sb = lj.disk.read(0);
		EXPECT_EQ(get_be32(&sb[40]) & 0x18u, 0x10u);
		EXPECT_EQ(sb[80], 4);
		uint32_t stored = get_be32(&sb[252]);
		put_be32(&sb[252], 0);
		EXPECT_EQ(stored, crc32c_of(~0U, sb.data(), 1024));
		// Version 1 journals have no features to set.
		EXPECT_EQ(jbd2_journal_check_available_features(lj.j, 0, 0, 0x20), 0);
	});
}

TEST(Jbd2Format, TagBytesFollowTheFeatures)
{
	struct row {
		int version;
		uint32_t incompat;
		size_t bytes;
	};
	const row rows[] = {
		{2, 0, 8},
		{2, JBD2_FEATURE_INCOMPAT_64BIT, 12},
		{2, JBD2_FEATURE_INCOMPAT_CSUM_V2, 10},
		{2, JBD2_FEATURE_INCOMPAT_CSUM_V2 | JBD2_FEATURE_INCOMPAT_64BIT, 14},
		{2, JBD2_FEATURE_INCOMPAT_CSUM_V3, 16},
		{2, JBD2_FEATURE_INCOMPAT_CSUM_V3 | JBD2_FEATURE_INCOMPAT_64BIT, 16},
		{1, JBD2_FEATURE_INCOMPAT_CSUM_V3 | JBD2_FEATURE_INCOMPAT_64BIT, 8},
	};
	for (const row &r : rows) {
		journal_superblock_t sb = {};
		journal_t j = {};
		j.j_superblock = &sb;
		j.j_format_version = r.version;
		put_be32((uint8_t *)&sb.s_feature_incompat, r.incompat);
		EXPECT_EQ(journal_tag_bytes(&j), r.bytes) << r.version << " " << r.incompat;
	}
}
