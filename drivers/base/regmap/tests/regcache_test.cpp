// The register cache over a recording bus: how the tree cache groups registers into blocks,
// what a sync writes back with and without the device at its defaults, the raw runs a
// block syncs as, the flat cache's refusals, defaults read back from the device, and the
// regmap trace records read back as the trace file's lines.
#include "regmap_fixture.h"
#include "../../../../kernel/trace/tests/trace_ring_lines.h"

#include <ombri/ring_buffer.h>
#include <ombri/trace.h>
#include <ombri/trace_events.h>
#include <trace/events/regmap.h>

// Exercises regmap's register caches and its trace events against a bus that logs each transfer as
// a short string. The cache tests share one pattern inside run(): build a map from a zeroed
// config, write registers, discard the logged frames with take(), then sync or read and compare
// the frames that follow. Because take() empties the log, a test that skips it would see its setup
// writes mixed into the result. The trace tests first check the layout of the event fields, then
// turn recorded events back into text lines and raw bytes.
extern "C" struct trace_event_call event_regmap_reg_write, event_regcache_sync, event_regmap_hw_write_start,
	event_regmap_async_write_start, event_regmap_reg_read_cache, event_regcache_drop_region,
	event_regmap_cache_only, event_regmap_async_io_complete;

namespace {

using namespace regmap_test;

// Fields not set here stay zero, so a caller must add max_register, defaults or a stride before
// regmap_init. That matters most for the flat cache, which refuses a max_register of 0.
struct regmap_config cfg8(enum regcache_type cache)
{
	struct regmap_config c = {};
	c.reg_bits = 8;
	c.val_bits = 8;
	c.cache_type = cache;
	return c;
}

// The cast holds only for a map made with REGCACHE_RBTREE, since map->cache belongs to the chosen
// cache type. The walk goes from rb_first through rb_next, so the pairs come out in ascending base
// register whatever the order of the writes.
std::vector<std::pair<unsigned int, unsigned int>> nodes_of(struct regmap *map)
{
	auto *ctx = (struct regcache_rbtree_ctx *)map->cache;
	std::vector<std::pair<unsigned int, unsigned int>> out;
	for (struct rb_node *n = rb_first(&ctx->root); n; n = rb_next(n)) {
		auto *node = rb_entry(n, struct regcache_rbtree_node, node);
		out.emplace_back(node->base_reg, node->blklen);
	}
	return out;
}

// The rows pin the widest gap one block may bridge. 0x40 - 0x10 is 48, so both registers share a
// block of 48 + 1 = 49 slots; 0x41 is 49 away and gets a block of its own. The reversed rows show
// that a block also grows downwards, moving its base.
TEST(Regcache, TreeBlocksGrowWithinOneNodesWorth)
{
	struct {
		std::vector<unsigned int> regs;
		std::vector<std::pair<unsigned int, unsigned int>> nodes; // (base, slots)
	} rows[] = {
		{ { 0x10, 0x40 }, { { 0x10, 49 } } },
		{ { 0x10, 0x41 }, { { 0x10, 1 }, { 0x41, 1 } } },
		{ { 0x40, 0x10 }, { { 0x10, 49 } } },
		{ { 0x41, 0x10 }, { { 0x10, 1 }, { 0x41, 1 } } },
		{ { 0x20, 0x22, 0x1e }, { { 0x1e, 5 } } },
		// Nearest block wins: 0x50 is 48 from 0x20 and 16 from 0x60.
		{ { 0x20, 0x60, 0x50 }, { { 0x20, 1 }, { 0x50, 17 } } },
	};
	run([&] {
		for (auto &r : rows) {
			rec_bus bus(1, 1);
			struct regmap_config c = cfg8(REGCACHE_RBTREE);
			struct regmap *map = regmap_init(nullptr, &bus.bus, &bus, &c);
			ASSERT_FALSE(IS_ERR(map));
			// Values count up from 1 in write order, so a value that landed in the wrong slot when
			// a block grew or moved its base shows up in the read-back loop.
			unsigned int v = 1;
			for (unsigned int reg : r.regs)
				EXPECT_EQ(regmap_write(map, reg, v++), 0);
			EXPECT_EQ(nodes_of(map), r.nodes) << r.regs[0] << "," << r.regs[1];
			// Every value written reads back from the cache, none other.
			bus.take();
			v = 1;
			for (unsigned int reg : r.regs) {
				unsigned int got;
				EXPECT_EQ(regcache_read(map, reg, &got), 0);
				EXPECT_EQ(got, v++) << reg;
			}
			unsigned int got;
			// No row writes the register after its first one. In the first row 0x11 is a hole
			// inside the block, in the second it lies outside both blocks, and either way the
			// cache must answer -ENOENT and not a stale or zero value.
			EXPECT_EQ(regcache_read(map, r.regs[0] + 1, &got), -ENOENT);
			regmap_exit(map);
		}
	});
}

TEST(Regcache, SyncWritesWhatTheDeviceMayLack)
{
	// The entries are not in register order, yet 0x01 must still be matched to 0x11 for the first
	// row to leave it out of the sync.
	static const struct reg_default defaults[] = { { 0x03, 0x33 }, { 0x01, 0x11 }, { 0x02, 0x22 } };
	struct {
		bool mark_dirty;
		std::vector<std::string> frames;
	} rows[] = {
		// At defaults: 0x01 holds its default, 0x05 has none.
		{ true, { "w:0299", "w:0555" } },
		// After a cache-only write: every cached register, in runs.
		{ false, { "w:01119933", "w:0555" } },
	};
	run([&] {
		for (auto &r : rows) {
			rec_bus bus(1, 1);
			struct regmap_config c = cfg8(REGCACHE_RBTREE);
			c.reg_defaults = defaults;
			c.num_reg_defaults = 3;
			c.max_register = 0x7f;
			struct regmap *map = regmap_init(nullptr, &bus.bus, &bus, &c);
			ASSERT_FALSE(IS_ERR(map));
			if (r.mark_dirty) {
				EXPECT_EQ(regmap_write(map, 0x01, 0x11), 0);
				EXPECT_EQ(regmap_write(map, 0x02, 0x99), 0);
				EXPECT_EQ(regmap_write(map, 0x05, 0x55), 0);
				// Marking the cache dirty tells regmap that the device has gone back to its
				// defaults. Sync may then skip 0x01, which holds 0x11, and 0x03, which was not
				// written, and send just 0x02 and 0x05.
				regcache_mark_dirty(map);
			} else {
				// This write reaches the device at once, yet 0x05 is sent again by the sync:
				// without regcache_mark_dirty the defaults say nothing about the device's state,
				// so no cached value is skipped.
				EXPECT_EQ(regmap_write(map, 0x05, 0x55), 0);
				regcache_cache_only(map, true);
				// In cache-only mode the write stops at the cache and leaves it dirty. The sync
				// then sends 0x01 to 0x03 as one run, 01 followed by 11 99 33, and 0x05 apart
				// because 0x04 has no cached value.
				EXPECT_EQ(regmap_write(map, 0x02, 0x99), 0);
				regcache_cache_only(map, false);
			}
			bus.take();
			EXPECT_EQ(regcache_sync(map), 0);
			EXPECT_EQ(bus.take(), r.frames) << r.mark_dirty;
			EXPECT_FALSE(map->cache_dirty);
			// Clean now: a second sync sends nothing.
			EXPECT_EQ(regcache_sync(map), 0);
			EXPECT_TRUE(bus.take().empty());
			regmap_exit(map);
		}
	});
}

// Registers 0 to 7 fit one block, but 2 and 5 are not written. A raw run must stop at such a slot,
// or the sync would write a value nobody set, so one block yields three frames.
TEST(Regcache, AbsentSlotsSplitTheRuns)
{
	run([] {
		rec_bus bus(1, 1);
		struct regmap_config c = cfg8(REGCACHE_RBTREE);
		c.max_register = 0x7f;
		struct regmap *map = regmap_init(nullptr, &bus.bus, &bus, &c);
		ASSERT_FALSE(IS_ERR(map));
		for (unsigned int reg : { 0, 1, 3, 4, 6, 7 })
			EXPECT_EQ(regmap_write(map, reg, 0x10 + reg), 0);
		EXPECT_EQ(nodes_of(map), (std::vector<std::pair<unsigned int, unsigned int>>{ { 0, 8 } }));
		bus.take();
		regcache_mark_dirty(map);
		EXPECT_EQ(regcache_sync(map), 0);
		EXPECT_EQ(bus.take(), (std::vector<std::string>{ "w:001011", "w:031314", "w:061617" }));
		// A dropped register is not synced, nor read from the cache.
		EXPECT_EQ(regcache_drop_region(map, 3, 4), 0);
		// The sync before left the cache clean, and a clean cache sends nothing, so it has to be
		// marked dirty again before each new sync.
		regcache_mark_dirty(map);
		EXPECT_EQ(regcache_sync(map), 0);
		EXPECT_EQ(bus.take(), (std::vector<std::string>{ "w:001011", "w:061617" }));
		unsigned int v;
		EXPECT_EQ(regcache_read(map, 3, &v), -ENOENT);
		// A region sync keeps to its registers.
		regcache_mark_dirty(map);
		// Both ends are included. With 3 and 4 dropped, the cache holds 0, 1, 6 and 7; the range 1
		// to 6 cuts the runs 0-1 and 6-7 down to one register each.
		EXPECT_EQ(regcache_sync_region(map, 1, 6), 0);
		EXPECT_EQ(bus.take(), (std::vector<std::string>{ "w:0111", "w:0616" }));
		regmap_exit(map);
	});
}

TEST(Regcache, FlatCacheRefusals)
{
	run([] {
		rec_bus bus(1, 1);
		struct regmap_config c = cfg8(REGCACHE_FLAT);
		c.max_register = 0x0f;
		struct {
			int stride;
			int err;
		} rows[] = { { 1, 0 }, { 2, 0 }, { 3, -EINVAL }, { 4, 0 } };
		for (auto &r : rows) {
			c.reg_stride = r.stride;
			// The watch starts before regmap_init, so for the refused stride of 3 it shows that
			// the failed creation gave back what it had allocated. The strides that pass, 1, 2 and
			// 4, are powers of two.
			heap_watch watch;
			struct regmap *map = regmap_init(nullptr, &bus.bus, &bus, &c);
			EXPECT_EQ(PTR_ERR_OR_ZERO(map), r.err) << r.stride;
			if (IS_ERR(map)) {
				EXPECT_EQ(watch.left(), 0u);
				continue;
			}
			// The flat cache cannot mark a register as absent, so dropping a region is refused
			// even for a range inside the map.
			EXPECT_EQ(regcache_drop_region(map, 0, 4), -EINVAL);
			regmap_exit(map);
		}
		c.reg_stride = 1;
		c.max_register = 0;
		EXPECT_EQ(PTR_ERR_OR_ZERO(regmap_init(nullptr, &bus.bus, &bus, &c)), -EINVAL) << "a flat cache needs a size";
		// The flat cache syncs every writeable register up to max_register.
		c.max_register = 3;
		struct regmap *map = regmap_init(nullptr, &bus.bus, &bus, &c);
		ASSERT_FALSE(IS_ERR(map));
		EXPECT_EQ(regmap_write(map, 2, 0x22), 0);
		bus.take();
		// Registers 0, 1 and 3 were not written, yet they go out as 0 with the 0x22 of register 2.
		// Unlike the tree cache, the flat one does not tell an unwritten register from one holding
		// 0, and here it sends each in a frame of its own.
		regcache_mark_dirty(map);
		EXPECT_EQ(regcache_sync(map), 0);
		EXPECT_EQ(bus.take(), (std::vector<std::string>{ "w:0000", "w:0100", "w:0222", "w:0300" }));
		regmap_exit(map);
	});
}

TEST(Regcache, DefaultsReadBackFromTheDevice)
{
	run([] {
		rec_bus bus(1, 1);
		for (unsigned int i = 0; i < 8; i++)
			bus.set(i, 0x40 + i);
		struct regmap_config c = cfg8(REGCACHE_RBTREE);
		// A raw count without a defaults table makes regmap fetch the defaults itself, here in one
		// read of eight registers from 0. As the config gives no max_register, the map takes the
		// count, 8, for it.
		c.num_reg_defaults_raw = 8;
		struct regmap *map = nullptr;
		std::string log = devmodel_test::captured([&] { map = regmap_init(nullptr, &bus.bus, &bus, &c); });
		ASSERT_FALSE(IS_ERR(map));
		EXPECT_NE(log.find("No cache defaults, reading back from HW\n"), std::string::npos) << log;
		EXPECT_EQ(bus.take(), std::vector<std::string>{ "r:00/8" });
		EXPECT_EQ(map->max_register, 8u);
		for (unsigned int i = 0; i < 8; i++) {
			unsigned int v;
			EXPECT_EQ(regmap_read(map, i, &v), 0);
			EXPECT_EQ(v, 0x40 + i);
		}
		EXPECT_TRUE(bus.take().empty()) << "the defaults are cached";
		heap_watch watch;
		regmap_exit(map);
		EXPECT_EQ(watch.left(), 0u);
		log = devmodel_test::captured([&] {
			// Defaults are of no use without a cache. The complaint goes to the log, and the map
			// is released like any other.
			struct regmap_config none = cfg8(REGCACHE_NONE);
			none.num_reg_defaults_raw = 8;
			map = regmap_init(nullptr, &bus.bus, &bus, &none);
		});
		EXPECT_NE(log.find("No cache used with register defaults set!\n"), std::string::npos) << log;
		regmap_exit(map);
	});
}

// The trace records: lines as the trace file prints them, and the records' bytes.
struct recorder : trace_test::event_recorder {
	using event_recorder::event_recorder;
	// Each call of lines() appends here and does not clear, so index 0 is the oldest record until
	// a test empties the vector.
	std::vector<std::vector<u8>> records;
	// Hides the base class's lines() to keep a copy of the bytes beside the text. It copies 32
	// bytes whatever the record's length; the register write record checked below needs 27 of
	// them, 20 fixed and 7 for the name.
	std::vector<std::string> lines()
	{
		return event_recorder::lines([&](const struct trace_entry *ent) {
			records.push_back(std::vector<u8>((const u8 *)ent, (const u8 *)ent + 32));
		});
	}
};

// Goes through memcpy because the bytes sit in a plain byte vector, and reads in host order. off +
// 4 must stay within the 32 bytes kept per record.
u32 u32_at(const std::vector<u8> &rec, size_t off)
{
	u32 v;
	memcpy(&v, &rec[off], 4);
	return v;
}

TEST(RegmapTrace, FormatsAndFields)
{
	struct {
		struct trace_event_call *call;
		const char *name, *type;
		int offset, size, is_signed;
	} fields[] = {
		{ &event_regmap_reg_write, "name", "__data_loc char[]", 8, 4, 0 },
		{ &event_regmap_reg_write, "reg", "unsigned int", 12, 4, 0 },
		{ &event_regmap_reg_write, "val", "unsigned int", 16, 4, 0 },
		{ &event_regmap_hw_write_start, "count", "int", 16, 4, 1 },
		{ &event_regcache_sync, "status", "__data_loc char[]", 12, 4, 0 },
		{ &event_regmap_cache_only, "flag", "int", 12, 4, 1 },
		{ &event_regcache_drop_region, "from", "unsigned int", 12, 4, 0 },
		{ &event_regcache_drop_region, "to", "unsigned int", 16, 4, 0 },
	};
	for (auto &f : fields) {
		// Several rows name the same event, so each setup step runs just when it has not been
		// done. Defining the fields twice would list them twice, which would also upset the count
		// of type fields below.
		if (!f.call->event.type)
			ASSERT_EQ(trace_event_raw_init(f.call), 0);
		if (list_empty(trace_get_fields(f.call)))
			ASSERT_EQ(f.call->class_->define_fields(f.call), 0);
		struct ftrace_event_field *field = event_field_find(f.call, f.name);
		ASSERT_NE(field, nullptr) << f.name;
		EXPECT_STREQ(field->type, f.type) << f.name;
		EXPECT_EQ(field->offset, f.offset) << f.name;
		EXPECT_EQ(field->size, f.size) << f.name;
		EXPECT_EQ(field->is_signed, f.is_signed) << f.name;
	}
	// Two fields are called type: the string and the int.
	if (list_empty(trace_get_fields(&event_regcache_sync)))
		ASSERT_EQ(event_regcache_sync.class_->define_fields(&event_regcache_sync), 0);
	std::vector<std::pair<std::string, int>> types;
	struct ftrace_event_field *field;
	// A lookup by name yields a single field, so the list is walked to find both. The pairs are
	// then put in offset order, which keeps the check independent of the order in which the list
	// was built.
	list_for_each_entry(field, trace_get_fields(&event_regcache_sync), link)
		if (!strcmp(field->name, "type"))
			types.emplace_back(field->type, field->offset);
	if (types.size() == 2 && types[0].second > types[1].second)
		types = { types[1], types[0] };
	EXPECT_EQ(types, (std::vector<std::pair<std::string, int>>{ { "__data_loc char[]", 16 }, { "int", 20 } }));
	// Tracing tools parse this text from the event's format file, so it is compared to the letter,
	// casts included.
	EXPECT_STREQ(event_regmap_reg_write.print_fmt, "\"%s reg=%x val=%x\", __get_str(name), (unsigned int)REC->reg, (unsigned int)REC->val");
	EXPECT_STREQ(event_regcache_sync.print_fmt, "\"%s type=%s status=%s\", __get_str(name), __get_str(type), __get_str(status)");
	EXPECT_STREQ(event_regcache_drop_region.print_fmt, "\"%s %u-%u\", __get_str(name), (unsigned int)REC->from, (unsigned int)REC->to");
	EXPECT_STREQ(event_regmap_reg_write.class_->system, "regmap");
}

TEST(RegmapTrace, RecordsReadBackAsText)
{
	run([] {
		recorder rec({ &event_regmap_reg_write, &event_regcache_sync, &event_regmap_hw_write_start,
			       &event_regmap_async_write_start });
		rec_bus bus(2, 2);
		bus.with_async();
		struct regmap_config c = {};
		c.reg_bits = 16;
		c.val_bits = 16;
		c.cache_type = REGCACHE_RBTREE;
		struct regmap *map = regmap_init(nullptr, &bus.bus, &bus, &c);
		ASSERT_FALSE(IS_ERR(map));
		// The map has neither name nor device, hence the (null) in the records. One write leaves
		// two lines, the register write and then the bus write it causes, with numbers in hex, so
		// reg=10 is 0x10.
		EXPECT_EQ(regmap_write(map, 0x10, 5), 0);
		std::vector<std::string> lines = rec.lines();
		EXPECT_EQ(lines, (std::vector<std::string>{ "regmap_reg_write: (null) reg=10 val=5\n",
							    "regmap_hw_write_start: (null) reg=10 count=1\n" }));
		ASSERT_GE(rec.records.size(), 1u);
		// 20 bytes of fixed part; the name's locator at 8: offset 20, 7 bytes with its end.
		EXPECT_EQ(u32_at(rec.records[0], 8), 20u | (7u << 16));
		EXPECT_EQ(u32_at(rec.records[0], 12), 0x10u);
		EXPECT_EQ(u32_at(rec.records[0], 16), 5u);
		EXPECT_EQ(std::string((const char *)&rec.records[0][20]), "(null)");

		// A clean sync sends nothing and records its start and stop.
		bus.take();
		rec.records.clear();
		EXPECT_EQ(regcache_sync(map), 0);
		EXPECT_TRUE(bus.take().empty());
		EXPECT_EQ(rec.lines(), (std::vector<std::string>{ "regcache_sync: (null) type=rbtree status=start\n",
								  "regcache_sync: (null) type=rbtree status=stop\n" }));

		const u8 three[] = { 1, 1, 2, 2, 3, 3 };
		EXPECT_EQ(regmap_raw_write(map, 0x20, three, sizeof(three)), 0);
		EXPECT_EQ(rec.lines(), std::vector<std::string>{ "regmap_hw_write_start: (null) reg=20 count=3\n" });
		// The same six bytes are counted in another unit here: the asynchronous event records the
		// length in bytes, 6, where the synchronous one above recorded 3 values of 16 bits.
		EXPECT_EQ(regmap_raw_write_async(map, 0x20, three, sizeof(three)), 0);
		EXPECT_EQ(rec.lines(), std::vector<std::string>{ "regmap_async_write_start: (null) reg=20 count=6\n" });
		// The bus holds asynchronous writes until they are completed by hand. This must come
		// before regmap_async_complete, which waits for all outstanding writes and would otherwise
		// not return.
		for (struct regmap_async *a : bus.pending)
			regmap_async_complete_cb(a, 0);
		EXPECT_EQ(regmap_async_complete(map), 0);
		regmap_exit(map);

		// The map's name, else its device's.
		c.name = "codec";
		map = regmap_init(nullptr, &bus.bus, &bus, &c);
		EXPECT_EQ(regmap_write(map, 0x11, 6), 0);
		EXPECT_EQ(rec.lines()[0], "regmap_reg_write: codec reg=11 val=6\n");
		regmap_exit(map);
		// The config still carries the name codec, yet the record says 3-0040: where a map has a
		// device, the device's name is recorded, and the config's name shows for a map without
		// one.
		map_device d("3-0040");
		map = regmap_init(d.dev, &bus.bus, &bus, &c);
		EXPECT_EQ(regmap_write(map, 0x12, 7), 0);
		EXPECT_EQ(rec.lines()[0], "regmap_reg_write: 3-0040 reg=12 val=7\n");
		regmap_exit(map);
	});
}

} // namespace
