// Register maps over a recording bus: creation and its refusals, the frames each operation
// sends (page selection, chunking, no-increment, sequences, patches, asynchronous writes),
// and what a failed or refused raw transfer leaves in the cache.
#include "regmap_fixture.h"

#include <atomic>

#include <ombri/arm_arch_timer.h>
#include <ombri/delay.h>
#include <ombri/irqflags.h>

namespace {

using namespace regmap_test;

// Zeroes the whole config first, so a case states just the fields it needs; the rest stay null or
// 0, such as the name, the ranges and the volatile_reg callback.
struct regmap_config base_config(int reg_bits, int val_bits)
{
	struct regmap_config c = {};
	c.reg_bits = reg_bits;
	c.val_bits = val_bits;
	return c;
}

// Creation: each row is a config, the error it gets and the message logged.
TEST(RegmapCreate, ConfigsAreAcceptedOrRefused)
{
	// The columns are name, first and last register, selector register, mask and shift, then
	// window start and length. 0x100-0x11f holds 32 registers, so a window of 16 shows them as two
	// pages.
	static const struct regmap_range_cfg one_range[] = {
		{ "r", 0x100, 0x11f, 0x01, 0xff, 0, 0x10, 16 },
	};
	// "b" starts at 0x110, before "a" ends at 0x11f. The refusal names the entry that could not be
	// added, index 1.
	static const struct regmap_range_cfg overlapping[] = {
		{ "a", 0x100, 0x11f, 0x01, 0xff, 0, 0x10, 16 },
		{ "b", 0x110, 0x12f, 0x02, 0xff, 0, 0x20, 16 },
	};
	// The two ranges are disjoint; the clash is the selector of "b", 0x105, which lies inside
	// 0x100-0x11f. Selecting a page of "b" would first need a page of "a".
	static const struct regmap_range_cfg selector_inside[] = {
		{ "a", 0x100, 0x11f, 0x01, 0xff, 0, 0x10, 16 },
		{ "b", 0x200, 0x21f, 0x105, 0xff, 0, 0x20, 16 },
	};
	static const struct regmap_range_cfg no_window[] = {
		{ "a", 0x100, 0x11f, 0x01, 0xff, 0, 0x10, 0 },
	};
	struct row {
		const char *what;
		int reg_bits, val_bits;
		enum regmap_endian val_endian;
		// The messages print this in decimal: 0x11f is 287 and 0x11e is 286. So 0x11f is the
		// smallest max_register that admits one_range.
		unsigned int max_register;
		const struct regmap_range_cfg *ranges;
		unsigned int num_ranges;
		enum regcache_type cache;
		int err;
		// Null skips the log check, both for accepted configs and for refusals that are judged by
		// their error alone.
		const char *message;
	} rows[] = {
		{ "7/9 little-endian", 7, 9, REGMAP_ENDIAN_LITTLE, 0, nullptr, 0, REGCACHE_NONE, -EINVAL, nullptr },
		{ "7/9", 7, 9, REGMAP_ENDIAN_DEFAULT, 0, nullptr, 0, REGCACHE_NONE, 0, nullptr },
		{ "10/14", 10, 14, REGMAP_ENDIAN_DEFAULT, 0, nullptr, 0, REGCACHE_NONE, 0, nullptr },
		{ "8/24 little-endian", 8, 24, REGMAP_ENDIAN_LITTLE, 0, nullptr, 0, REGCACHE_NONE, -EINVAL, nullptr },
		{ "8/24 big-endian", 8, 24, REGMAP_ENDIAN_BIG, 0, nullptr, 0, REGCACHE_NONE, 0, nullptr },
		{ "4/13", 4, 13, REGMAP_ENDIAN_DEFAULT, 0, nullptr, 0, REGCACHE_NONE, -EINVAL, nullptr },
		{ "range on max 0", 16, 16, REGMAP_ENDIAN_DEFAULT, 0, one_range, 1, REGCACHE_NONE, -EINVAL,
		  "Invalid range 0: 287 > 0\n" },
		{ "range on max 0x11e", 16, 16, REGMAP_ENDIAN_DEFAULT, 0x11e, one_range, 1, REGCACHE_NONE, -EINVAL,
		  "Invalid range 0: 287 > 286\n" },
		{ "range on max 0x11f", 16, 16, REGMAP_ENDIAN_DEFAULT, 0x11f, one_range, 1, REGCACHE_NONE, 0, nullptr },
		{ "overlapping", 16, 16, REGMAP_ENDIAN_DEFAULT, 0x1000, overlapping, 2, REGCACHE_NONE, -EINVAL,
		  "Failed to add range 1\n" },
		{ "selector in window", 16, 16, REGMAP_ENDIAN_DEFAULT, 0x1000, selector_inside, 2, REGCACHE_NONE, -EINVAL,
		  "Range 0: selector for 1 in window\n" },
		{ "window_len 0", 16, 16, REGMAP_ENDIAN_DEFAULT, 0x1000, no_window, 1, REGCACHE_NONE, -EINVAL,
		  "Invalid range 0: window_len 0\n" },
		{ "compressed", 8, 8, REGMAP_ENDIAN_DEFAULT, 0xff, nullptr, 0, REGCACHE_COMPRESSED, -EINVAL,
		  "Could not match compress type: 2\n" },
		{ "flat stride 1", 8, 8, REGMAP_ENDIAN_DEFAULT, 0xff, nullptr, 0, REGCACHE_FLAT, 0, nullptr },
	};
	run([&] {
		for (const row &r : rows) {
			// Sizes are rounded up to whole bytes: 7/9 gives a bus with 1 address byte and 2 value
			// bytes.
			rec_bus bus((size_t)(r.reg_bits + 7) / 8, (size_t)(r.val_bits + 7) / 8);
			struct regmap_config c = base_config(r.reg_bits, r.val_bits);
			c.name = r.what;
			c.val_format_endian = r.val_endian;
			c.max_register = r.max_register;
			c.ranges = r.ranges;
			c.num_ranges = r.num_ranges;
			c.cache_type = r.cache;
			struct regmap *map = nullptr;
			std::string log;
			{
				// The block closes the watch before regmap_exit runs. The count is checked just
				// for a failed creation, since a live map still owns its memory.
				heap_watch watch;
				log = devmodel_test::captured([&] { map = regmap_init(nullptr, &bus.bus, &bus, &c); });
				if (IS_ERR(map))
					EXPECT_EQ(watch.left(), 0u) << r.what << ": a failed creation leaves its allocations";
			}
			if (r.err) {
				// PTR_ERR_OR_ZERO gives 0 for a valid pointer, so a config that is accepted
				// against expectation fails this comparison too.
				EXPECT_EQ(PTR_ERR_OR_ZERO(map), r.err) << r.what;
			} else {
				ASSERT_FALSE(IS_ERR(map)) << r.what << ": " << PTR_ERR(map);
				regmap_exit(map);
			}
			if (r.message)
				EXPECT_NE(log.find(r.message), std::string::npos) << r.what << ": " << log;
		}
	});
}

// Where register and value share bytes, the frame is reg << val_bits | val, high byte first. For
// 7/9, 0x12 << 9 is 0x2400, and with 0x1ab it becomes 25ab. For 10/14, 0x2c6 << 14 is 0xb18000,
// and with 0x1234 it becomes the three bytes b19234.
TEST(RegmapCreate, PackedLayoutsSendOneFrame)
{
	struct {
		int reg_bits, val_bits;
		unsigned int reg, val;
		const char *frame;
		// A packed value has no byte size of its own, so the query is expected to return -EINVAL;
		// 8/8 keeps its value in a separate byte and returns 1.
		int val_bytes;
	} rows[] = {
		{ 7, 9, 0x12, 0x1ab, "w:25ab", -EINVAL },
		{ 10, 14, 0x2c6, 0x1234, "w:b19234", -EINVAL },
		{ 4, 12, 0x3, 0xabc, "w:3abc", -EINVAL },
		{ 2, 6, 0x2, 0x15, "w:95", -EINVAL },
		{ 8, 8, 0x12, 0x34, "w:1234", 1 },
	};
	run([&] {
		for (auto &r : rows) {
			// The frames are at most 3 bytes, fewer than the 4 that on_write needs to store a
			// register on a 2/2 bus, so the logged bytes are what counts here.
			rec_bus bus(2, 2);
			struct regmap_config c = base_config(r.reg_bits, r.val_bits);
			struct regmap *map = regmap_init(nullptr, &bus.bus, &bus, &c);
			ASSERT_FALSE(IS_ERR(map));
			EXPECT_EQ(regmap_write(map, r.reg, r.val), 0);
			EXPECT_EQ(bus.take(), std::vector<std::string>{ r.frame }) << r.reg_bits << "/" << r.val_bits;
			EXPECT_EQ(regmap_get_val_bytes(map), r.val_bytes);
			regmap_exit(map);
		}
	});
}

TEST(RegmapCreate, FieldsMasksAndDeviceLookup)
{
	run([] {
		rec_bus bus(1, 1);
		struct regmap_config c = base_config(8, 8);
		struct regmap *plain = regmap_init(nullptr, &bus.bus, &bus, &c);
		ASSERT_FALSE(IS_ERR(plain));
		struct {
			// The edges matter most: 0-31 fills the whole word, where a mask built as (1 << 32) -
			// 1 would be undefined for a 32-bit int, and 31-31 must set the top bit alone.
			unsigned int lsb, msb, mask, shift;
		} fields[] = { { 4, 7, 0xf0, 4 }, { 0, 31, 0xffffffff, 0 }, { 31, 31, 0x80000000, 31 }, { 0, 0, 1, 0 } };
		for (auto &f : fields) {
			struct reg_field rf = REG_FIELD(0x10, f.lsb, f.msb);
			struct regmap_field *field = regmap_field_alloc(plain, rf);
			ASSERT_FALSE(IS_ERR(field));
			EXPECT_EQ(field->mask, f.mask) << f.lsb << "-" << f.msb;
			EXPECT_EQ(field->shift, f.shift);
			regmap_field_free(field);
		}
		// A field write touches its bits only.
		bus.set(0x10, 0x5a);
		// Bits 4-7 of 0x5a are cleared, leaving 0x0a, and 3 << 4 = 0x30 is merged in, giving 0x3a.
		// Reading the field shifts back down to 3.
		struct regmap_field *field = regmap_field_alloc(plain, REG_FIELD(0x10, 4, 7));
		EXPECT_EQ(regmap_field_write(field, 0x3), 0);
		EXPECT_EQ(bus.value(0x10), 0x3au);
		unsigned int v;
		EXPECT_EQ(regmap_field_read(field, &v), 0);
		EXPECT_EQ(v, 3u);
		regmap_field_free(field);
		regmap_exit(plain);

		// Declared after the bus and therefore destroyed before it: the destructor drains the
		// device, which exits the managed map while its bus still exists. The map from plain
		// regmap_init is not managed and has to be exited by hand.
		map_device d("regmap-dev");
		struct regmap *unnamed = regmap_init(d.dev, &bus.bus, &bus, &c);
		c.name = "b";
		struct regmap *named = devm_regmap_init(d.dev, &bus.bus, &bus, &c);
		ASSERT_FALSE(IS_ERR(unnamed));
		ASSERT_FALSE(IS_ERR(named));
		// A null name matches whichever map is found first, so either one is a correct answer; a
		// given name must match exactly.
		struct regmap *any = dev_get_regmap(d.dev, nullptr);
		EXPECT_TRUE(any == unnamed || any == named);
		EXPECT_EQ(dev_get_regmap(d.dev, "b"), named);
		EXPECT_EQ(dev_get_regmap(d.dev, "c"), nullptr);
		EXPECT_EQ(regmap_get_device(named), d.dev);
		regmap_exit(unnamed);
	});
}

// The map of the operation tests: 16-bit registers and values, one range of two pages of 16
// registers seen through the window 0x10-0x1f, the page in register 1.
const struct regmap_range_cfg paged_range[] = {
	{ "paged", 0x100, 0x11f, 0x01, 0xff, 0, 0x10, 16 },
};

// max_register equals the last register of the range, the lowest value creation accepts for it.
// The rbtree cache also holds the selector, so a page change after the first does not read
// register 1 again.
struct regmap_config paged_config()
{
	struct regmap_config c = base_config(16, 16);
	c.max_register = 0x11f;
	c.ranges = paged_range;
	c.num_ranges = 1;
	c.cache_type = REGCACHE_RBTREE;
	return c;
}

TEST(RegmapOps, AlignmentCacheOnlyAndUpdates)
{
	run([] {
		rec_bus bus(2, 2);
		struct regmap_config c = paged_config();
		// With a stride of 4, a register must be a multiple of 4: 0x26 and 0x27 are refused before
		// reaching the bus, while 0x28 passes, so a single frame is logged.
		c.reg_stride = 4;
		struct regmap *strided = regmap_init(nullptr, &bus.bus, &bus, &c);
		ASSERT_FALSE(IS_ERR(strided));
		EXPECT_EQ(regmap_write(strided, 0x26, 1), -EINVAL);
		EXPECT_EQ(regmap_write(strided, 0x27, 1), -EINVAL);
		EXPECT_EQ(regmap_write(strided, 0x28, 1), 0);
		EXPECT_EQ(bus.take(), std::vector<std::string>{ "w:00280001" });
		regmap_exit(strided);

		c = paged_config();
		struct regmap *map = regmap_init(nullptr, &bus.bus, &bus, &c);
		ASSERT_FALSE(IS_ERR(map));
		// In cache-only mode a write stops at the cache and marks it dirty for a later sync. A
		// read is answered if the register is cached, as 0x20 is; 0x21 is not, and with the bus
		// off limits it gets -EBUSY.
		regcache_cache_only(map, true);
		EXPECT_EQ(regmap_write(map, 0x20, 5), 0);
		EXPECT_TRUE(map->cache_dirty);
		unsigned int v = 0;
		EXPECT_EQ(regmap_read(map, 0x21, &v), -EBUSY);
		EXPECT_EQ(regmap_read(map, 0x20, &v), 0);
		EXPECT_EQ(v, 5u);
		EXPECT_TRUE(bus.take().empty());
		regcache_cache_only(map, false);

		// Set directly in the device, so the cache does not know 0x30 and the first update has to
		// read it. That read fills the cache, which is why the two later updates log a write and
		// no read.
		bus.set(0x30, 0x1234);
		// Starts as the opposite of the expected result, so that the false below must come from
		// the call.
		bool change = true;
		EXPECT_EQ(regmap_update_bits_check(map, 0x30, 0xff00, 0x1200, &change), 0);
		EXPECT_FALSE(change);
		EXPECT_EQ(bus.take(), std::vector<std::string>{ "r:0030/2" });
		// The merged value is again 0x1234, but regmap_write_bits sends it even when nothing
		// changes, unlike the update above.
		EXPECT_EQ(regmap_write_bits(map, 0x30, 0xff00, 0x1200), 0);
		EXPECT_EQ(bus.take(), std::vector<std::string>{ "w:00301234" });
		EXPECT_EQ(regmap_update_bits_check(map, 0x30, 0x00ff, 0x0056, &change), 0);
		EXPECT_TRUE(change);
		EXPECT_EQ(bus.take(), std::vector<std::string>{ "w:00301256" });
		regmap_exit(map);
	});
}

TEST(RegmapOps, RawWritesFollowPagesAndRawLimits)
{
	run([] {
		rec_bus bus(2, 2);
		bus.with_gather();
		struct regmap_config c = paged_config();
		struct regmap *map = regmap_init(nullptr, &bus.bus, &bus, &c);
		ASSERT_FALSE(IS_ERR(map));
		const u8 three[] = { 0x11, 0x11, 0x22, 0x22, 0x33, 0x33 };
		// Registers 0x10e and 0x10f are offsets 14 and 15 of page 0, seen at 0x1e and 0x1f; 0x110
		// is offset 0 of page 1, seen at 0x10. The selector first reads as the pattern 0xa5a5, and
		// replacing its low byte gives a500, then a501. The two-value chunk goes out as a gather,
		// the single value as a plain write.
		EXPECT_EQ(regmap_raw_write(map, 0x10e, three, sizeof(three)), 0);
		EXPECT_EQ(bus.take(), (std::vector<std::string>{ "r:0001/2", "w:0001a500", "g:001e11112222", "w:0001a501",
								 "w:00103333" }));
		// The page is already selected: the selector is not rewritten.
		EXPECT_EQ(regmap_write(map, 0x112, 0x4444), 0);
		// 0x112 is offset 2 of page 1, hence window register 0x12.
		EXPECT_EQ(bus.take(), std::vector<std::string>{ "w:00124444" });
		// A block crossing the end of the range is refused before anything is sent.
		EXPECT_EQ(regmap_raw_write(map, 0x11e, three, sizeof(three)), -EINVAL);
		EXPECT_TRUE(bus.take().empty());
		regmap_exit(map);

		rec_bus limited(2, 2);
		// The limit counts value bytes, not the address. Ten bytes split into 4, 4 and 2, and the
		// address moves on by two registers per full chunk: 0x40, 0x42, 0x44.
		limited.bus.max_raw_write = 4;
		c = base_config(16, 16);
		map = regmap_init(nullptr, &limited.bus, &limited, &c);
		ASSERT_FALSE(IS_ERR(map));
		const u8 ten[] = { 1, 2, 3, 4, 5, 6, 7, 8, 9, 10 };
		EXPECT_EQ(regmap_raw_write(map, 0x40, ten, sizeof(ten)), 0);
		EXPECT_EQ(limited.take(), (std::vector<std::string>{ "w:004001020304", "w:004205060708", "w:0044090a" }));
		regmap_exit(map);
	});
}

// Makes 0x50 the one volatile register: it can be streamed, and its values do not come from the
// cache.
bool stream_reg(struct device *, unsigned int reg) { return reg == 0x50; }

TEST(RegmapOps, NoIncrementAndSequences)
{
	run([] {
		rec_bus bus(2, 2);
		struct regmap_config c = base_config(16, 16);
		// Forces one value per transfer. Since the target is a no-increment register, the three
		// frames all carry address 0x50.
		c.use_single_write = true;
		c.volatile_reg = stream_reg;
		c.cache_type = REGCACHE_RBTREE;
		struct regmap *map = regmap_init(nullptr, &bus.bus, &bus, &c);
		ASSERT_FALSE(IS_ERR(map));
		const u8 vals[] = { 0xa1, 0xa2, 0xb1, 0xb2, 0xc1, 0xc2 };
		EXPECT_EQ(regmap_noinc_write(map, 0x50, vals, sizeof(vals)), 0);
		EXPECT_EQ(bus.take(), (std::vector<std::string>{ "w:0050a1a2", "w:0050b1b2", "w:0050c1c2" }));
		// Only a volatile register streams.
		EXPECT_EQ(regmap_noinc_write(map, 0x51, vals, sizeof(vals)), -EINVAL);

		// A sequence without multi-write: one write per entry, the delay after its entry.
		static std::atomic<u64> now{ 1000 };
		// The fake counter advances by one tick per read, so time passes only while code polls it,
		// and a delay loop ends after a known number of ticks. The variables the lambdas use are
		// static because a lambda that converts to a plain function pointer cannot capture.
		u64 (*saved)(void) = arch_timer_read_counter;
		unsigned long saved_lpj = loops_per_jiffy;
		arch_timer_read_counter = [] { return now.fetch_add(1); };
		loops_per_jiffy = 250000; // 62.5 ticks per microsecond at 250 Hz
		std::vector<u64> at;
		// A copy of the bus with its write replaced: it stamps the time, then hands the frame to
		// the original recorder, so the log stays in one place.
		struct regmap_bus timed = bus.bus;
		static std::vector<u64> *stamps;
		stamps = &at;
		static rec_bus *inner;
		inner = &bus;
		timed.write = [](void *ctx, const void *data, size_t count) {
			stamps->push_back(now.load());
			return inner->on_write('w', (const u8 *)data, count);
		};
		struct regmap_config sc = base_config(16, 16);
		struct regmap *seqmap = regmap_init(nullptr, &timed, &bus, &sc);
		ASSERT_FALSE(IS_ERR(seqmap));
		const struct reg_sequence seq[] = { { 0x60, 1, 0 }, { 0x61, 2, 50 }, { 0x62, 3, 0 } };
		EXPECT_EQ(regmap_multi_reg_write(seqmap, seq, 3), 0);
		// The real clock is put back as soon as the sequence is sent, ahead of the ASSERT_EQ
		// below, which leaves the lambda when it fails.
		arch_timer_read_counter = saved;
		loops_per_jiffy = saved_lpj;
		EXPECT_EQ(bus.take(), (std::vector<std::string>{ "w:00600001", "w:00610002", "w:00620003" }));
		ASSERT_EQ(at.size(), 3u);
		// 50 us at 62.5 ticks each is 3125 ticks. The delay belongs to entry 0x61, so it must show
		// between the second and third writes and not between the first and second.
		EXPECT_LT(at[1] - at[0], 3125u) << "no wait after an entry without a delay";
		EXPECT_GE(at[2] - at[1], 3125u) << "50 us after the delayed entry";
		regmap_exit(seqmap);

		// With multi-write: one transfer, the write flag in its first byte alone.
		sc.can_multi_write = true;
		// The flag is merged into the first address byte, turning 0060 into 8060, while the later
		// addresses 0061 and 0062 stay bare. The bus is told the same flag so that addr_of strips
		// it.
		sc.write_flag_mask = 0x80;
		bus.write_flag = 0x80;
		seqmap = regmap_init(nullptr, &bus.bus, &bus, &sc);
		ASSERT_FALSE(IS_ERR(seqmap));
		const struct reg_sequence plain[] = { { 0x60, 1, 0 }, { 0x61, 2, 0 }, { 0x62, 3, 0 } };
		EXPECT_EQ(regmap_multi_reg_write(seqmap, plain, 3), 0);
		// Address and value pairs follow each other in one frame. Compare the log, not the stored
		// registers: on_write would file everything after the first address as consecutive values
		// from 0x60.
		EXPECT_EQ(bus.take(), std::vector<std::string>{ "w:806000010061000200620003" });
		regmap_exit(seqmap);
		regmap_exit(map);
	});
}

TEST(RegmapOps, PatchIsWrittenAndReplayedAtSync)
{
	run([] {
		rec_bus bus(1, 1);
		struct regmap_config c = base_config(8, 8);
		c.cache_type = REGCACHE_RBTREE;
		c.max_register = 0x7f;
		struct regmap *map = regmap_init(nullptr, &bus.bus, &bus, &c);
		ASSERT_FALSE(IS_ERR(map));
		// An empty patch is accepted with 0 both times, yet the complaint is expected once for the
		// two calls.
		std::string log = devmodel_test::captured([&] {
			EXPECT_EQ(regmap_register_patch(map, nullptr, 0), 0);
			EXPECT_EQ(regmap_register_patch(map, nullptr, 0), 0);
		});
		EXPECT_EQ(vfs_test::count_of(log, "invalid registers number (0)"), 1u) << log;
		const struct reg_sequence patch[] = { { 0x70, 0x77, 0 } };
		EXPECT_EQ(regmap_register_patch(map, patch, 1), 0);
		EXPECT_EQ(bus.take(), std::vector<std::string>{ "w:7077" });
		// The patch bypasses the cache: the device is asked.
		unsigned int v;
		EXPECT_EQ(regmap_read(map, 0x70, &v), 0);
		EXPECT_EQ(v, 0x77u);
		EXPECT_EQ(regmap_write(map, 0x20, 0x22), 0);
		// Drops the frame of the write to 0x20, so that the next take shows the traffic of the
		// sync alone.
		bus.take();
		// Without this the cache counts as in step with the device, and the sync would have
		// nothing to do.
		regcache_mark_dirty(map);
		EXPECT_EQ(regcache_sync(map), 0);
		// The first frame is the patch. The cache follows in ascending order: 0x20, then 0x70,
		// which is there because the read above stored its result.
		EXPECT_EQ(bus.take(), (std::vector<std::string>{ "w:7077", "w:2022", "w:7077" }));
		regmap_exit(map);
	});
}

struct async_job {
	struct regmap_async *async;
	std::atomic<bool> completed{ false };
};

// Plays the interrupt that ends a transfer. The yields let the test reach its wait first. The flag
// is set before the callback because the callback may wake the waiter, which checks the flag and
// then lets the job go out of scope; the job must not be touched afterwards.
int complete_later(void *data)
{
	auto *job = (async_job *)data;
	for (int i = 0; i < 20; i++)
		schedule();
	job->completed = true;
	regmap_async_complete_cb(job->async, -EIO);
	return 0;
}

TEST(RegmapOps, AsynchronousWritesCompleteLater)
{
	run([] {
		rec_bus bus(2, 2);
		bus.with_async();
		struct regmap_config c = base_config(16, 16);
		struct regmap *map = regmap_init(nullptr, &bus.bus, &bus, &c);
		ASSERT_FALSE(IS_ERR(map));
		EXPECT_EQ(regmap_write_async(map, 0x20, 0x1234), 0);
		EXPECT_EQ(bus.take(), std::vector<std::string>{ "a:00201234" });
		ASSERT_EQ(bus.pending.size(), 1u);
		async_job job;
		job.async = bus.pending[0];
		struct task_struct *k = kthread_create(complete_later, &job, "regmap-irq");
		ASSERT_FALSE(IS_ERR(k));
		wake_up_process(k);
		// Blocks until the kernel task completes the write and returns its error. Reporting clears
		// it, so the second call returns 0.
		EXPECT_EQ(regmap_async_complete(map), -EIO);
		EXPECT_TRUE(job.completed.load());
		EXPECT_EQ(regmap_async_complete(map), 0);
		// The record is reused for the next write.
		bus.pending.clear();
		EXPECT_EQ(regmap_write_async(map, 0x21, 0x5678), 0);
		ASSERT_EQ(bus.pending.size(), 1u);
		EXPECT_EQ(bus.pending[0], job.async);
		regmap_async_complete_cb(bus.pending[0], 0);
		EXPECT_EQ(regmap_async_complete(map), 0);
		regmap_exit(map);
	});
}

// Refused and failed raw transfers.
TEST(RegmapMend, RawBlocksPastTheRegisterFileAreRefused)
{
	run([] {
		// Eight registers from 0x40 end at 0x47. The first limit just fits; the second is one
		// register short, and the whole block is refused, with a different error for writes and
		// reads.
		struct {
			unsigned int max_register;
			int write_ret, read_ret;
		} rows[] = { { 0x47, 0, 0 }, { 0x46, -EINVAL, -EIO } };
		for (auto &r : rows) {
			rec_bus bus(2, 2);
			struct regmap_config c = base_config(16, 16);
			c.max_register = r.max_register;
			c.cache_type = REGCACHE_RBTREE;
			struct regmap *map = regmap_init(nullptr, &bus.bus, &bus, &c);
			ASSERT_FALSE(IS_ERR(map));
			// Puts one known value in the middle of the block, to show that a refused write leaves
			// the cache as it was.
			EXPECT_EQ(regmap_write(map, 0x45, 0x1111), 0);
			bus.take();
			u8 eight[16];
			for (int i = 0; i < 16; i++)
				eight[i] = (u8)(0x80 + i);
			EXPECT_EQ(regmap_raw_write(map, 0x40, eight, sizeof(eight)), r.write_ret) << r.max_register;
			EXPECT_EQ(regmap_bulk_write(map, 0x40, eight, 8), r.write_ret) << r.max_register;
			if (r.write_ret) {
				EXPECT_TRUE(bus.take().empty()) << "nothing is sent of a refused block";
				unsigned int v;
				EXPECT_EQ(regcache_read(map, 0x45, &v), 0);
				EXPECT_EQ(v, 0x1111u) << "the cache keeps its value";
				// 0x40 itself lies within the limit, so its absence shows that the refusal comes
				// before any value of the block is cached.
				EXPECT_EQ(regcache_read(map, 0x40, &v), -ENOENT);
			}
			// With the cache bypassed the read has to go to the bus, so the result depends on the
			// register limit and not on what is cached.
			regcache_cache_bypass(map, true);
			u8 back[16];
			EXPECT_EQ(regmap_raw_read(map, 0x40, back, sizeof(back)), r.read_ret) << r.max_register;
			if (r.read_ret)
				EXPECT_TRUE(bus.take().empty()) << "nothing is read of a refused block";
			regmap_exit(map);
		}
	});
}

TEST(RegmapMend, FailedRawChunkForgetsItsValues)
{
	run([] {
		struct {
			enum regcache_type cache;
			// An rbtree cache can drop single registers, so the reads go back to the device. The
			// flat cache is expected to answer without traffic, with the values from before the
			// failed write.
			std::vector<std::string> reads; // the traffic of reading reg(2) and reg(3)
			unsigned int v2, v3;
		} rows[] = {
			{ REGCACHE_RBTREE, { "r:0042/2", "r:0043/2" }, 0x2222, 0x3333 },
			{ REGCACHE_FLAT, {}, 0x2222, 0x3333 },
		};
		for (auto &r : rows) {
			rec_bus bus(2, 2);
			struct regmap_config c = base_config(16, 16);
			c.max_register = 0x7f;
			c.cache_type = r.cache;
			struct regmap *map = regmap_init(nullptr, &bus.bus, &bus, &c);
			ASSERT_FALSE(IS_ERR(map));
			const u8 before[] = { 0x00, 0x00, 0x11, 0x11, 0x22, 0x22, 0x33, 0x33 };
			EXPECT_EQ(regmap_raw_write(map, 0x40, before, sizeof(before)), 0);
			bus.take();
			// failing() compares the running call count with fail_at, so this fails exactly the
			// next transfer. on_write returns before storing anything, so the device keeps the old
			// values.
			bus.fail_at = bus.calls;
			const u8 after[] = { 0xf0, 0xf0, 0xf1, 0xf1, 0xf2, 0xf2, 0xf3, 0xf3 };
			EXPECT_EQ(regmap_raw_write(map, 0x40, after, sizeof(after)), -EIO);
			bus.take();
			unsigned int v2 = 0, v3 = 0;
			EXPECT_EQ(regmap_read(map, 0x42, &v2), 0);
			EXPECT_EQ(regmap_read(map, 0x43, &v3), 0);
			EXPECT_EQ(bus.take(), r.reads) << r.cache;
			EXPECT_EQ(v2, r.v2) << r.cache;
			EXPECT_EQ(v3, r.v3) << r.cache;
			regmap_exit(map);
		}
	});
}

TEST(RegmapMend, SyncWithoutACacheWarnsOnce)
{
	run([] {
		rec_bus bus(1, 1);
		struct regmap_config c = base_config(8, 8);
		struct regmap *map = regmap_init(nullptr, &bus.bus, &bus, &c);
		ASSERT_FALSE(IS_ERR(map));
		std::string log = devmodel_test::captured([&] {
			EXPECT_EQ(regcache_sync(map), -EINVAL);
			EXPECT_EQ(regcache_sync(map), -EINVAL);
		});
		EXPECT_EQ(vfs_test::count_of(log, "WARNING"), 1u) << log;
		// The region variant still warns after regcache_sync has used up its own warning, so the
		// two are counted separately.
		log = devmodel_test::captured([&] { EXPECT_EQ(regcache_sync_region(map, 0, 4), -EINVAL); });
		EXPECT_EQ(vfs_test::count_of(log, "WARNING"), 1u) << log;
		EXPECT_TRUE(bus.take().empty());
		regmap_exit(map);
	});
}

TEST(RegmapCreate, ExitFreesWhatCreationAndUseAllocated)
{
	run([] {
		rec_bus bus(2, 2);
		bus.with_async();
		struct regmap_config c = paged_config();
		c.name = "walked";
		// Opened before regmap_init, so the count covers creation as well as the cache entries and
		// the asynchronous record that use adds.
		heap_watch watch;
		struct regmap *map = regmap_init(nullptr, &bus.bus, &bus, &c);
		ASSERT_FALSE(IS_ERR(map));
		const u8 three[] = { 1, 1, 2, 2, 3, 3 };
		EXPECT_EQ(regmap_raw_write(map, 0x10e, three, sizeof(three)), 0);
		EXPECT_EQ(regmap_write_async(map, 0x20, 7), 0);
		// The bus holds its writes until told otherwise; they must be completed here, or the wait
		// below would not end.
		for (struct regmap_async *a : bus.pending)
			regmap_async_complete_cb(a, 0);
		EXPECT_EQ(regmap_async_complete(map), 0);
		regmap_exit(map);
		EXPECT_EQ(watch.left(), 0u);
	});
}

TEST(RegmapCreate, FastBusTakesTheSpinlock)
{
	run([] {
		rec_bus bus(4, 4);
		bus.bus.fast_io = true;
		struct regmap_config c = base_config(32, 32);
		struct regmap *map = regmap_init(nullptr, &bus.bus, &bus, &c);
		ASSERT_FALSE(IS_ERR(map));
		// Memory allocated under a spinlock must not sleep, hence GFP_ATOMIC; the map with a mutex
		// below can use GFP_KERNEL.
		EXPECT_EQ(map->alloc_gfp, GFP_ATOMIC);
		map->lock(map->lock_arg);
		EXPECT_TRUE(irqs_disabled()) << "the spinlock is taken with interrupts saved";
		map->unlock(map->lock_arg);
		EXPECT_FALSE(irqs_disabled());
		regmap_exit(map);
		// The lock type is chosen at creation, so the flag is changed between two maps, after the
		// first has been exited.
		bus.bus.fast_io = false;
		map = regmap_init(nullptr, &bus.bus, &bus, &c);
		EXPECT_EQ(map->alloc_gfp, GFP_KERNEL);
		map->lock(map->lock_arg);
		EXPECT_FALSE(irqs_disabled()) << "a sleeping map takes its mutex";
		map->unlock(map->lock_arg);
		regmap_exit(map);
	});
}

TEST(RegmapOps, BulkTransfersAndStreamedReads)
{
	run([] {
		rec_bus bus(2, 2);
		bus.bus.max_raw_read = 4;
		static std::vector<std::string> *updates;
		std::vector<std::string> seen;
		updates = &seen;
		// Records the request and leaves the device registers alone. The numbers are decimal:
		// 0x50, 0xf0 and 0x30 appear as 80/240/48.
		bus.bus.reg_update_bits = [](void *, unsigned int reg, unsigned int mask, unsigned int val) {
			updates->push_back(std::to_string(reg) + "/" + std::to_string(mask) + "/" + std::to_string(val));
			return 0;
		};
		struct regmap_config c = base_config(16, 16);
		c.volatile_reg = stream_reg;
		c.cache_type = REGCACHE_RBTREE;
		struct regmap *map = regmap_init(nullptr, &bus.bus, &bus, &c);
		ASSERT_FALSE(IS_ERR(map));
		// Host-order values: the bulk calls convert them to big-endian on the way out and back
		// again on the way in, unlike the raw calls, which pass bytes through.
		const u16 vals[] = { 0x1234, 0x5678 };
		EXPECT_EQ(regmap_bulk_write(map, 0x10, vals, 2), 0);
		EXPECT_EQ(bus.take(), std::vector<std::string>{ "w:001012345678" });
		u16 back[2] = {};
		EXPECT_EQ(regmap_bulk_read(map, 0x10, back, 2), 0);
		EXPECT_TRUE(bus.take().empty()) << "cached registers are not read";
		EXPECT_EQ(back[0], 0x1234);
		EXPECT_EQ(back[1], 0x5678);
		// A stream is read in pieces of the bus's raw limit.
		u8 stream[6];
		EXPECT_EQ(regmap_noinc_read(map, 0x50, stream, sizeof(stream)), 0);
		EXPECT_EQ(bus.take(), (std::vector<std::string>{ "r:0050/4", "r:0050/2" }));
		// A volatile register is updated by the bus itself.
		bool change = false;
		EXPECT_EQ(regmap_update_bits_check(map, 0x50, 0xf0, 0x30, &change), 0);
		// The bus did the update and no read was logged, so there is no old value to compare;
		// change is reported as true for any successful update.
		EXPECT_TRUE(change);
		EXPECT_EQ(seen, std::vector<std::string>{ "80/240/48" });
		EXPECT_TRUE(bus.take().empty());
		// A new cache: the old values are gone and cache-only is off.
		regcache_cache_only(map, true);
		// The flat cache replaces the rbtree and takes its size from the new max_register. The
		// device still holds 0x1234 at 0x10, so the 0 read below can only come from the fresh
		// cache.
		c.cache_type = REGCACHE_FLAT;
		c.max_register = 0x1f;
		EXPECT_EQ(regmap_reinit_cache(map, &c), 0);
		EXPECT_FALSE(map->cache_only);
		unsigned int v;
		EXPECT_EQ(regmap_read(map, 0x10, &v), 0);
		EXPECT_EQ(v, 0u) << "a flat cache starts at zero";
		EXPECT_EQ(regmap_write(map, 0x20, 1), -EIO) << "the new max_register holds";
		regmap_exit(map);
	});
}

} // namespace
