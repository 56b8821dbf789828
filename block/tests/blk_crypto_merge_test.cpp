// Merging of encrypted bios on a multi-queue disk whose engine takes their keys: in the
// plug, a bio joins a request only with the same key record and data-unit numbers that
// continue across the join, front or back, carries across 64-bit words included; a
// request the driver sees shows whether they merged.
#include "mq_fixture.h"
#include "crypto_engine.h"

using namespace mq_test;
using namespace crypto_engine_test;
using block_test::data_bio;
using block_test::ended;

namespace {

TEST(BlkCryptoMerge, KeysAndDataUnitNumbersDecide)
{
	mq_run([] {
		test_engine e(4);
		struct blk_crypto_key k1 = make_key(1, 16), k2 = make_key(1, 16);
		const u64 top[4] = {~0ULL, 0, 0, 0}, next[4] = {0, 1, 0, 0}, two[4] = {2, 0, 0, 0}, three[4] = {3, 0, 0, 0};
		struct bio_desc {
			u64 sector;
			const struct blk_crypto_key *key;
			const u64 *dun;
		};
		struct {
			const char *what;
			bio_desc first, second;
			size_t commands;
		} cases[] = {
			{"back, same record, contiguous", {100, &k1, two}, {108, &k1, three}, 1},
			{"back, across words", {100, &k1, top}, {108, &k1, next}, 1},
			{"back, numbers not contiguous", {100, &k1, two}, {108, &k1, two}, 2},
			{"back, equal bytes, other record", {100, &k1, two}, {108, &k2, three}, 2},
			{"back, one without a context", {100, &k1, two}, {108, nullptr, three}, 2},
			{"back, neither has one", {100, nullptr, two}, {108, nullptr, three}, 1},
			{"front, across words", {108, &k1, next}, {100, &k1, top}, 1},
			{"front, numbers not contiguous", {108, &k1, top}, {100, &k1, next}, 2},
			{"front, other record", {108, &k2, three}, {100, &k1, two}, 2},
		};
		for (auto &c : cases) {
			mqdisk d({.name = "cryptmerge"});
			d.queue->ksm = e.ksm;
			ended a, b;
			struct blk_plug plug;
			blk_start_plug(&plug);
			for (auto [one, end] : {std::pair{c.first, &a}, std::pair{c.second, &b}}) {
				struct bio *bio = data_bio(d, REQ_OP_WRITE, one.sector, 8, end);
				if (one.key)
					bio_crypt_set_ctx(bio, one.key, one.dun, GFP_NOIO);
				submit_bio(bio);
			}
			blk_finish_plug(&plug);
			EXPECT_EQ(d.commands().size(), c.commands) << c.what;
			EXPECT_EQ(a.status, BLK_STS_OK) << c.what;
			EXPECT_EQ(b.status, BLK_STS_OK) << c.what;
			if (c.commands == 1 && !d.commands().empty()) {
				EXPECT_EQ(d.commands()[0].sector, 100u) << c.what;
				EXPECT_EQ(d.commands()[0].bytes, 8192u) << c.what;
			}
			d.queue->ksm = nullptr;
		}
		// Every bio gave its slot back on completion. To the engine the two records are one
		// key: they share its slot.
		EXPECT_EQ(keyslot_manager_evict_key(e.ksm, &k1), 0);
		EXPECT_EQ(keyslot_manager_evict_key(e.ksm, &k2), -ENOKEY);
	});
}

} // namespace

namespace {

// What a storage driver sees of a request: whether to program its slot, and which slot.
TEST(BlkCryptoMerge, TheDriverSeesTheSlotOfItsOwnEngine)
{
	mq_run([] {
		test_engine e(2), other(2);
		struct blk_crypto_key k1 = make_key(2, 8), k2 = make_key(3, 8);
		mqdisk d({.name = "cryptslot"});
		d.queue->ksm = e.ksm;
		std::vector<std::pair<bool, int>> seen;
		d.answer = [&](struct request *rq) {
			struct bio_crypt_ctx *bc = rq->bio->bi_crypt_context;
			seen.push_back({bio_crypt_should_process(rq), bc ? bc->bc_keyslot : -2});
			return BLK_STS_OK;
		};
		const u64 zero[4] = {};
		ended a, b, c, x;
		struct bio *bio = data_bio(d, REQ_OP_WRITE, 0, 8, &a);
		bio_crypt_set_ctx(bio, &k1, zero, GFP_NOIO);
		submit_bio(bio);
		bio = data_bio(d, REQ_OP_WRITE, 64, 8, &b);
		bio_crypt_set_ctx(bio, &k2, zero, GFP_NOIO);
		submit_bio(bio);
		submit_bio(data_bio(d, REQ_OP_WRITE, 128, 8, &c));
		// A bio that holds a slot of another engine (a stacking driver's, say) gives it
		// back and takes one of this disk's.
		bio = data_bio(d, REQ_OP_WRITE, 192, 8, &x);
		bio_crypt_set_ctx(bio, &k2, zero, GFP_NOIO);
		ASSERT_EQ(bio_crypt_ctx_acquire_keyslot(bio->bi_crypt_context, other.ksm), 0);
		submit_bio(bio);
		EXPECT_EQ(seen, (std::vector<std::pair<bool, int>>{{true, 0}, {true, 1}, {false, -2}, {true, 1}}));
		for (auto *end : {&a, &b, &c, &x})
			EXPECT_EQ(end->status, BLK_STS_OK);
		// Both engines' slots are idle again.
		EXPECT_EQ(keyslot_manager_evict_key(other.ksm, &k2), 0);
		EXPECT_EQ(keyslot_manager_evict_key(e.ksm, &k1), 0);
		EXPECT_EQ(keyslot_manager_evict_key(e.ksm, &k2), 0);
		d.queue->ksm = nullptr;
	});
}

} // namespace
