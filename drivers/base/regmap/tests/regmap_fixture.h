// Host tests of register maps: a recording bus whose every transfer is kept as the bytes
// sent, in order, over a register file patterned before each case; a failure injected at a
// chosen call; asynchronous transfers held until a kernel task completes them, as a
// controller's interrupt would; and a watch on the allocator for what a case leaves behind.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "../../tests/devmodel_fixture.h"
#include "../internal.h"

#include <ombri/err.h>
#include <ombri/kthread.h>
#include <ombri/regmap.h>
#include <ombri/sched.h>
#include <ombri/slab.h>
#include <trace/events/kmem.h>

namespace regmap_test {

using devmodel_test::run;

constexpr u8 PATTERN = 0xa5;

inline std::string hex(const u8 *p, size_t n)
{
	std::string s;
	char b[4];
	for (size_t i = 0; i < n; i++) {
		snprintf(b, sizeof(b), "%02x", p[i]);
		s += b;
	}
	return s;
}

// A device on the far side of a byte bus: big-endian addresses of reg_bytes, then pad
// bytes, then values of val_bytes, one register per address. Every transfer is logged as
// "<kind>:<hex bytes>": w (write), g (gather: address|values), r (read: the address sent),
// a (asynchronous write).
struct rec_bus {
	struct regmap_bus bus = {};
	size_t reg_bytes, pad_bytes, val_bytes;
	unsigned long read_flag = 0, write_flag = 0; // cleared from the first address byte
	std::vector<std::string> log;
	std::map<unsigned int, std::vector<u8>> regs;
	int calls = 0, fail_at = -1, fail_ret = -EIO;
	std::vector<struct regmap_async *> pending;

	rec_bus(size_t reg_b, size_t val_b, size_t pad_b = 0) : reg_bytes(reg_b), pad_bytes(pad_b), val_bytes(val_b)
	{
		bus.write = [](void *ctx, const void *data, size_t count) {
			return ((rec_bus *)ctx)->on_write('w', (const u8 *)data, count);
		};
		bus.read = [](void *ctx, const void *reg, size_t reg_len, void *val, size_t val_len) {
			return ((rec_bus *)ctx)->on_read((const u8 *)reg, reg_len, (u8 *)val, val_len);
		};
	}
	void with_gather()
	{
		bus.gather_write = [](void *ctx, const void *reg, size_t reg_len, const void *val, size_t val_len) {
			std::vector<u8> b((const u8 *)reg, (const u8 *)reg + reg_len);
			b.insert(b.end(), (const u8 *)val, (const u8 *)val + val_len);
			return ((rec_bus *)ctx)->on_write('g', b.data(), b.size());
		};
	}
	void with_async()
	{
		bus.async_write = [](void *ctx, const void *reg, size_t reg_len, const void *val, size_t val_len,
				     struct regmap_async *a) {
			std::vector<u8> b((const u8 *)reg, (const u8 *)reg + reg_len);
			if (val)
				b.insert(b.end(), (const u8 *)val, (const u8 *)val + val_len);
			auto *self = (rec_bus *)ctx;
			int ret = self->on_write('a', b.data(), b.size());
			if (!ret)
				self->pending.push_back(a);
			return ret;
		};
		bus.async_alloc = []() { return (struct regmap_async *)kzalloc(sizeof(struct regmap_async), GFP_KERNEL); };
	}
	bool failing() { return calls++ == fail_at; }
	unsigned int addr_of(const u8 *p, unsigned long flag)
	{
		unsigned int a = 0;
		for (size_t i = 0; i < reg_bytes; i++)
			a = (a << 8) | (p[i] & ~(i == 0 ? (u8)flag : 0));
		return a;
	}
	int on_write(char kind, const u8 *p, size_t n)
	{
		log.push_back(std::string(1, kind) + ":" + hex(p, n));
		if (failing())
			return fail_ret;
		if (n < reg_bytes + pad_bytes)
			return 0;
		unsigned int a = addr_of(p, write_flag);
		for (size_t off = reg_bytes + pad_bytes; off + val_bytes <= n; off += val_bytes)
			regs[a++] = std::vector<u8>(p + off, p + off + val_bytes);
		return 0;
	}
	int on_read(const u8 *reg, size_t reg_len, u8 *val, size_t val_len)
	{
		log.push_back("r:" + hex(reg, reg_len) + "/" + std::to_string(val_len));
		if (failing())
			return fail_ret;
		unsigned int a = addr_of(reg, read_flag);
		for (size_t off = 0; off + val_bytes <= val_len; off += val_bytes, a++) {
			auto it = regs.find(a);
			for (size_t i = 0; i < val_bytes; i++)
				val[off + i] = it == regs.end() ? PATTERN : it->second[i];
		}
		return 0;
	}
	// The register's value as the device holds it, big-endian.
	unsigned int value(unsigned int a)
	{
		auto it = regs.find(a);
		unsigned int v = 0;
		for (size_t i = 0; i < val_bytes; i++)
			v = (v << 8) | (it == regs.end() ? PATTERN : it->second[i]);
		return v;
	}
	void set(unsigned int a, unsigned int v)
	{
		std::vector<u8> b(val_bytes);
		for (size_t i = 0; i < val_bytes; i++)
			b[val_bytes - 1 - i] = (u8)(v >> (8 * i));
		regs[a] = b;
	}
	std::vector<std::string> take()
	{
		std::vector<std::string> out = std::move(log);
		log.clear();
		return out;
	}
};

// Objects the allocator handed out and did not get back while the watch was open.
struct heap_watch {
	static inline std::map<const void *, int> *watched;
	static inline bool watching;
	// Tasks on every CPU allocate at once.
	static inline std::mutex lock;
	// With marked_only, only what tasks allocate while they are marked counts.
	static inline bool marked_only;
	static inline thread_local bool marked;
	static void note_alloc(void *, unsigned long, const void *ptr, size_t, size_t, gfp_t)
	{
		if (watching && (!marked_only || marked) && ptr && !ZERO_OR_NULL_PTR(ptr)) {
			std::lock_guard<std::mutex> hold(lock);
			(*watched)[ptr] = 1;
		}
	}
	static void note_free(void *, unsigned long, const void *ptr)
	{
		if (watching && ptr) {
			std::lock_guard<std::mutex> hold(lock);
			watched->erase(ptr);
		}
	}
	explicit heap_watch(bool only_marked = false)
	{
		marked_only = only_marked;
		static bool attached;
		if (!attached) {
			attached = true;
			watched = new std::map<const void *, int>;
			EXPECT_EQ(register_trace_kmalloc(note_alloc, nullptr), 0);
			EXPECT_EQ(register_trace_kmem_cache_alloc(note_alloc, nullptr), 0);
			EXPECT_EQ(register_trace_kfree(note_free, nullptr), 0);
			EXPECT_EQ(register_trace_kmem_cache_free(note_free, nullptr), 0);
		}
		watched->clear();
		watching = true;
	}
	size_t left() const { return watched->size(); }
	~heap_watch() { watching = false; }
};

// A device to hang maps on, drained (its managed maps exited) and freed at the end.
struct map_device {
	struct device *dev;
	explicit map_device(const char *name)
	{
		dev = devmodel_test::new_device(nullptr, name, nullptr);
	}
	~map_device()
	{
		devres_drain_device(dev);
		put_device(dev);
	}
};

} // namespace regmap_test
