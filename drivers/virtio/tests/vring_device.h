// The device side of a virtqueue, written from the virtio standard's ring chapters: it
// finds the rings by the bus addresses the queue reports, reads descriptors and the
// available ring at their byte offsets, and answers with used entries (split) or flipped
// descriptor flags (packed), honouring the driver's event suppression. It can also answer
// what no device should: impossible ids and lengths, rewritten links.
#pragma once

#include <cstdint>
#include <cstring>
#include <vector>

#include <asm/memory.h>
#include <ombri/virtio_ring.h>

namespace vring_model {

inline uint16_t ld16(const uint8_t *p) { return (uint16_t)(p[0] | p[1] << 8); }
inline uint32_t ld32(const uint8_t *p) { return ld16(p) | (uint32_t)ld16(p + 2) << 16; }
inline uint64_t ld64(const uint8_t *p) { return ld32(p) | (uint64_t)ld32(p + 4) << 32; }
inline void st16(uint8_t *p, uint16_t v)
{
	p[0] = (uint8_t)v;
	p[1] = (uint8_t)(v >> 8);
}
inline void st32(uint8_t *p, uint32_t v)
{
	st16(p, (uint16_t)v);
	st16(p + 2, (uint16_t)(v >> 16));
}

inline uint8_t *bus_to_virt(uint64_t bus) { return (uint8_t *)phys_to_virt((phys_addr_t)bus); }

// One descriptor as the device reads it.
struct segment {
	uint64_t addr;
	uint32_t len;
	bool write;
};

// One buffer the device took: its id (split: the head index) and its segments.
struct chain {
	uint16_t id = 0;
	unsigned int ring_descs = 0; // descriptors it used in the ring
	bool indirect = false;
	std::vector<segment> segs;
	uint32_t writable() const
	{
		uint32_t n = 0;
		for (const segment &s : segs)
			n += s.write ? s.len : 0;
		return n;
	}
};

// Descriptor flag bits of the standard.
constexpr uint16_t F_NEXT = 1, F_WRITE = 2, F_INDIRECT = 4;
constexpr uint16_t F_AVAIL = 1u << 7, F_USED = 1u << 15;

// An indirect table: len / 16 descriptors of the split layout (the packed layout's
// indirect entries have the same first 12 bytes and their flags at offset 14 too).
inline void read_table(chain &c, uint64_t addr, uint32_t len, bool packed)
{
	const uint8_t *t = bus_to_virt(addr);
	for (uint32_t i = 0; i < len / 16; i++) {
		const uint8_t *d = t + 16 * i;
		uint16_t flags = ld16(d + (packed ? 14 : 12));
		c.segs.push_back({ld64(d), ld32(d + 8), (flags & F_WRITE) != 0});
		if (!packed && !(flags & F_NEXT))
			break;
	}
}

struct split_device {
	uint8_t *desc, *avail, *used;
	unsigned int num;
	bool event_idx;
	uint16_t last_avail = 0, used_idx = 0;

	split_device(uint64_t desc_bus, uint64_t avail_bus, uint64_t used_bus, unsigned int n, bool ev)
		: desc(bus_to_virt(desc_bus)), avail(bus_to_virt(avail_bus)), used(bus_to_virt(used_bus)), num(n),
		  event_idx(ev)
	{
	}

	uint16_t avail_idx() const { return ld16(avail + 2); }
	uint16_t avail_flags() const { return ld16(avail); }
	uint16_t used_event() const { return ld16(avail + 4 + 2 * num); }
	void set_avail_event(uint16_t v) { st16(used + 4 + 8 * num, v); }
	void set_used_flags(uint16_t v) { st16(used, v); }
	uint8_t *desc_at(unsigned int i) { return desc + 16 * i; }

	// Takes the next available buffer, walking at most num descriptors.
	bool pop(chain &c)
	{
		if (last_avail == avail_idx())
			return false;
		c = chain{};
		uint16_t head = ld16(avail + 4 + 2 * (last_avail % num));
		last_avail++;
		c.id = head;
		uint16_t i = head;
		for (unsigned int n = 0; n < num && i < num; n++) {
			const uint8_t *d = desc_at(i);
			uint16_t flags = ld16(d + 12);
			c.ring_descs++;
			if (flags & F_INDIRECT) {
				c.indirect = true;
				read_table(c, ld64(d), ld32(d + 8), false);
				break;
			}
			c.segs.push_back({ld64(d), ld32(d + 8), (flags & F_WRITE) != 0});
			if (!(flags & F_NEXT))
				break;
			i = ld16(d + 14);
		}
		return true;
	}

	// Completes a buffer (any id and length the test chooses) and says whether the driver
	// asked to be interrupted for it.
	bool push(uint32_t id, uint32_t len)
	{
		uint8_t *e = used + 4 + 8 * (used_idx % num);
		st32(e, id);
		st32(e + 4, len);
		uint16_t old = used_idx++;
		st16(used + 2, used_idx);
		if (event_idx)
			return (uint16_t)(used_idx - used_event() - 1) < (uint16_t)(used_idx - old);
		return !(avail_flags() & 1);
	}
};

struct packed_device {
	uint8_t *desc, *driver, *device;
	unsigned int num;
	uint16_t next_avail = 0, next_used = 0;
	bool avail_wrap = true, used_wrap = true;

	packed_device(uint64_t desc_bus, uint64_t driver_bus, uint64_t device_bus, unsigned int n)
		: desc(bus_to_virt(desc_bus)), driver(bus_to_virt(driver_bus)), device(bus_to_virt(device_bus)), num(n)
	{
	}

	uint8_t *desc_at(unsigned int i) { return desc + 16 * i; }
	uint16_t driver_off_wrap() const { return ld16(driver); }
	uint16_t driver_flags() const { return ld16(driver + 2); }
	void set_device_event(uint16_t off_wrap, uint16_t flags)
	{
		st16(device, off_wrap);
		st16(device + 2, flags);
	}

	bool is_avail(unsigned int i, bool wrap) const
	{
		uint16_t flags = ld16(desc + 16 * i + 14);
		return ((flags & F_AVAIL) != 0) == wrap && ((flags & F_USED) != 0) != wrap;
	}

	bool pop(chain &c)
	{
		if (!is_avail(next_avail, avail_wrap))
			return false;
		c = chain{};
		for (unsigned int n = 0; n < num; n++) {
			const uint8_t *d = desc_at(next_avail);
			uint16_t flags = ld16(d + 14);
			c.id = ld16(d + 12);
			c.ring_descs++;
			if (flags & F_INDIRECT) {
				c.indirect = true;
				read_table(c, ld64(d), ld32(d + 8), true);
			} else {
				c.segs.push_back({ld64(d), ld32(d + 8), (flags & F_WRITE) != 0});
			}
			if (++next_avail == num) {
				next_avail = 0;
				avail_wrap = !avail_wrap;
			}
			if (!(flags & F_NEXT))
				break;
		}
		return true;
	}

	// Writes the used descriptor for a buffer of ring_descs descriptors; the flags go last.
	bool push(uint16_t id, uint32_t len, unsigned int ring_descs)
	{
		uint8_t *d = desc_at(next_used);
		st16(d + 12, id);
		st32(d + 8, len);
		uint16_t flags = used_wrap ? (F_AVAIL | F_USED) : 0;
		__atomic_thread_fence(__ATOMIC_RELEASE);
		st16(d + 14, flags);
		unsigned int old = next_used;
		bool old_wrap = used_wrap;
		next_used = (uint16_t)(next_used + ring_descs);
		if (next_used >= num) {
			next_used = (uint16_t)(next_used - num);
			used_wrap = !used_wrap;
		}
		uint16_t f = driver_flags();
		if (f == 0)
			return true;
		if (f == 1)
			return false;
		// Descriptor event: the driver wants an interrupt once the used position passes
		// the offset it wrote (with its wrap counter).
		uint16_t ow = driver_off_wrap();
		unsigned int off = ow & 0x7fff;
		bool wrap = ow >> 15;
		auto linear = [&](unsigned int pos, bool w) { return (w ? 0 : num) + pos; };
		unsigned int from = linear(old, old_wrap), to = from + ring_descs, at = linear(off, wrap);
		// Positions two laps apart compare modulo 2 * num.
		unsigned int span = 2 * num;
		return (at + span - from) % span < (to - from);
	}
};

} // namespace vring_model
