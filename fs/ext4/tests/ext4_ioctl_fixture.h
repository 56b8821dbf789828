// What the ioctl suites share: a seeded generator, ioctls with their records copied
// through user memory, the flag commands, and debugfs's extent listing.
#pragma once

#include "ext4_files.h"
#include "../../../kernel/tests/cred_fixture.h"

#include <regex>
#include <sstream>

#include <uapi/ombri/fs.h>

namespace ext4_test {

using cred_test::user_memory;

// A small seeded generator (xorshift), the same sequence on every host.
struct seeded {
	u64 x;
	explicit seeded(u64 seed) : x(seed * 0x9E3779B97F4A7C15ull + 1) {}
	u64 operator()()
	{
		x ^= x << 13;
		x ^= x >> 7;
		x ^= x << 17;
		return x;
	}
};

// One ioctl with its argument record copied through user memory and back.
template <typename T> long ioc(user_memory &um, struct file *f, unsigned cmd, T *rec)
{
	um.reset();
	auto u = um.alloc<T>();
	memcpy(u.k, rec, sizeof(T));
	long r = f->f_op->unlocked_ioctl(f, cmd, (unsigned long)u.u);
	memcpy(rec, u.k, sizeof(T));
	return r;
}
inline long ioc_u32(user_memory &um, struct file *f, unsigned cmd, u32 *v) { return ioc(um, f, cmd, v); }

inline u32 getflags(user_memory &um, struct file *f)
{
	u32 v = 0xDEADBEEF;
	EXPECT_EQ(ioc_u32(um, f, FS_IOC_GETFLAGS, &v), 0);
	return v;
}
inline long setflags(user_memory &um, struct file *f, u32 v) { return ioc_u32(um, f, FS_IOC_SETFLAGS, &v); }

// debugfs "ex": each leaf line's logical range, physical range and length.
struct ex_line {
	u64 lstart, pstart, len;
	bool unwritten;
};
inline std::vector<ex_line> debugfs_extents(const std::string &img, const std::string &path)
{
	std::vector<ex_line> out;
	std::istringstream in(debugfs(img, "ex " + path));
	std::regex leaf(R"(^\s*(\d+)/\s*(\d+)\s+\d+/\s*\d+\s+(\d+)\s*-\s*(\d+)\s+(\d+)\s*-\s*(\d+)\s+(\d+)\s*(Uninit)?)");
	for (std::string l; std::getline(in, l);) {
		std::smatch m;
		if (!std::regex_search(l, m, leaf))
			continue;
		if (m[1] != m[2])
			continue; /* an index line */
		out.push_back({std::stoull(m[3]), std::stoull(m[5]), std::stoull(m[7]), m[8].matched});
	}
	return out;
}


} // namespace ext4_test
