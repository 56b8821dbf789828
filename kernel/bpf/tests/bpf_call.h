// The bpf call as host tests make it: a command record in user memory, element commands
// with their buffers, and a task with descriptor tables to run in.
#pragma once

#include <functional>
#include <string>

#include "../../../fs/tests/event_files_fixture.h"

#include <ombri/bpf.h>
#include <ombri/err.h>
#include <ombri/file.h>
#include <ombri/seq_file.h>
#include <ombri/workqueue.h>
#include <uapi/ombri/bpf.h>

extern "C" long sys_bpf(int, union bpf_attr *, unsigned int);
extern "C" long sys_close(unsigned int);

namespace bpf_call_test {

using cred_test::user_memory;

struct bpf_call {
	user_memory &um;
	cred_test::uptr<union bpf_attr> attr;
	// Element buffers are reused, so that a long run of commands fits the user window.
	cred_test::uptr<char> kbuf, vbuf;
	static constexpr size_t kKeyRoom = 4096, kValueRoom = 65536;
	explicit bpf_call(user_memory &m)
		: um(m), attr(m.alloc<union bpf_attr>(40)), kbuf(m.alloc<char>(kKeyRoom)), vbuf(m.alloc<char>(kValueRoom))
	{
	}

	long run(int cmd, const union bpf_attr &a, unsigned int size = sizeof(union bpf_attr))
	{
		memset(attr.k, 0, sizeof(union bpf_attr) * 40);
		memcpy(attr.k, &a, sizeof(a));
		return sys_bpf(cmd, attr.u, size);
	}
	long create(u32 type, u32 key, u32 value, u32 entries, u32 flags = 0, u32 inner = 0)
	{
		union bpf_attr a = {};
		a.map_type = type;
		a.key_size = key;
		a.value_size = value;
		a.max_entries = entries;
		a.map_flags = flags;
		a.inner_map_fd = inner;
		return run(BPF_MAP_CREATE, a);
	}
	long elem(int cmd, long fd, const void *key, size_t klen, void *value, size_t vlen, u64 flags = 0)
	{
		auto k = klen <= kKeyRoom ? kbuf : um.alloc<char>(klen);
		auto v = vlen <= kValueRoom ? vbuf : um.alloc<char>(vlen);
		if (key)
			memcpy(k.k, key, klen);
		if (value)
			memcpy(v.k, value, vlen);
		union bpf_attr a = {};
		a.map_fd = (u32)fd;
		a.key = key ? (u64)(uintptr_t)k.u : 0;
		a.value = value ? (u64)(uintptr_t)v.u : 0;
		a.flags = flags;
		long r = run(cmd, a);
		if (value && r == 0)
			memcpy(value, v.k, vlen);
		return r;
	}
	long update(long fd, u32 key, const void *value, size_t vlen, u64 flags = 0)
	{
		return elem(BPF_MAP_UPDATE_ELEM, fd, &key, 4, (void *)value, vlen, flags);
	}
	long lookup(long fd, u32 key, void *value, size_t vlen, u64 flags = 0)
	{
		return elem(BPF_MAP_LOOKUP_ELEM, fd, &key, 4, value, vlen, flags);
	}
	long next_key(long fd, const u32 *key, u32 *next)
	{
		u32 out = 0xdeadbeef;
		long r = elem(BPF_MAP_GET_NEXT_KEY, fd, key, 4, &out, 4);
		*next = out;
		return r;
	}
	long freeze(long fd)
	{
		union bpf_attr a = {};
		a.map_fd = (u32)fd;
		return run(BPF_MAP_FREEZE, a);
	}
};

// Closes a descriptor and runs the deferred release of its file, as a return to user would.
inline void close_fd(long fd)
{
	EXPECT_EQ(sys_close((unsigned int)fd), 0);
	flush_delayed_fput();
}

// The fdinfo text of a descriptor's file.
inline std::string fdinfo(long fd)
{
	static char buf[1024];
	struct seq_file m = {};
	m.buf = buf;
	m.size = sizeof(buf);
	struct file *f = fget((unsigned int)fd);
	f->f_op->show_fdinfo(&m, f);
	fput(f);
	return std::string(buf, m.count);
}

inline struct bpf_map *map_of(long fd)
{
	struct fd f = fdget((unsigned int)fd);
	struct bpf_map *map = __bpf_map_get(f);
	EXPECT_FALSE(IS_ERR(map));
	fdput(f);
	return map;
}


inline void with_bpf(std::function<void(bpf_call &)> fn)
{
	event_files_test::run_with_event_files([&](user_memory &um) {
		bpf_call c(um);
		fn(c);
		flush_scheduled_work();
	});
}


} // namespace bpf_call_test
