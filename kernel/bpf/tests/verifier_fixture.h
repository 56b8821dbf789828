// The verifier in host tests: two test program types installed into empty slots of the
// program-type table (one may write packets, one may not), over a 64-byte context with
// scalar fields (the first readable narrowly) and packet start, end and metadata pointers;
// the core helpers and test helpers under the socket lookup and release numbers that hand
// out and take back a test object; and one call that runs bpf_check and returns its
// verdict with the whole log.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "../../../fs/tests/event_files_fixture.h"

#include <ombri/bpf.h>
#include <ombri/bpf_verifier.h>
#include <ombri/btf.h>
#include <ombri/err.h>
#include <ombri/fdtable.h>
#include <ombri/file.h>
#include <ombri/workqueue.h>
#include <uapi/ombri/bpf.h>
#include <uapi/ombri/capability.h>

#include "verifier_test_types.h"

extern "C" {
long sys_bpf(int, union bpf_attr *, unsigned int);
long sys_close(unsigned int);
}

namespace verifier_test {

struct verdict {
	int ret;
	std::string log;
	u32 used_maps;
};

struct run_opts {
	bool priv = true;
	u32 type = kWritable;
	u32 level = 1;
	u32 size = 1 << 16;
	u32 flags = 0;
	bool faulting_buf = false;
	// Further load attributes (type information, function and line records); the record
	// then also goes to user memory, where the verifier may write an expected size back.
	std::function<void(union bpf_attr &)> attrs = nullptr;
};

// The environment: user memory for the log and the bpf calls, the test types installed.
class env {
public:
	explicit env(cred_test::user_memory &um) : um_(um), attr_(um.alloc<union bpf_attr>(2)), log_(um.alloc<char>(kLog))
	{
		// The real tables of these types step aside while the test types stand in.
		saved_[0] = bpf_verifier_ops_table[kWritable];
		saved_[1] = bpf_verifier_ops_table[kReadOnly];
		bpf_verifier_ops_table[kWritable] = &test_ops;
		bpf_verifier_ops_table[kReadOnly] = &test_ops;
	}
	~env()
	{
		for (long fd : fds_)
			sys_close((unsigned int)fd);
		flush_delayed_fput();
		flush_scheduled_work();
		bpf_verifier_ops_table[kWritable] = saved_[0];
		bpf_verifier_ops_table[kReadOnly] = saved_[1];
	}

	long map(u32 type, u32 key, u32 value, u32 entries, u32 flags = 0, const char *name = nullptr)
	{
		union bpf_attr a = {};
		a.map_type = type;
		a.key_size = key;
		a.value_size = value;
		a.max_entries = entries;
		a.map_flags = flags;
		if (name)
			memcpy(a.map_name, name, strnlen(name, sizeof(a.map_name) - 1));
		memset(attr_.k, 0, sizeof(union bpf_attr));
		memcpy(attr_.k, &a, sizeof(a));
		long fd = sys_bpf(BPF_MAP_CREATE, attr_.u, sizeof(union bpf_attr));
		EXPECT_GE(fd, 0);
		if (fd >= 0)
			fds_.push_back(fd);
		return fd;
	}

	// The value of key 0 of an array map (for global data).
	void fill(long fd, const void *value, u32 len)
	{
		auto key = um_.alloc<u32>();
		auto val = um_.alloc<unsigned char>(len ? len : 1);
		*key.k = 0;
		memcpy(val.k, value, len);
		union bpf_attr a = {};
		a.map_fd = (u32)fd;
		a.key = (u64)(uintptr_t)key.u;
		a.value = (u64)(uintptr_t)val.u;
		memset(attr_.k, 0, sizeof(union bpf_attr));
		memcpy(attr_.k, &a, sizeof(a));
		EXPECT_EQ(sys_bpf(BPF_MAP_UPDATE_ELEM, attr_.u, sizeof(union bpf_attr)), 0);
	}
	void freeze(long fd)
	{
		union bpf_attr a = {};
		a.map_fd = (u32)fd;
		memset(attr_.k, 0, sizeof(union bpf_attr));
		memcpy(attr_.k, &a, sizeof(a));
		EXPECT_EQ(sys_bpf(BPF_MAP_FREEZE, attr_.u, sizeof(union bpf_attr)), 0);
	}

	cred_test::user_memory &memory() { return um_; }
	// The record last handed to the verifier, as user memory holds it now.
	const union bpf_attr &user_attr() const { return *attr_.k; }
	void keep_fd(long fd) { fds_.push_back(fd); }

	struct bpf_map *map_of(long fd)
	{
		struct fd f = fdget((unsigned int)fd);
		struct bpf_map *m = __bpf_map_get(f);
		EXPECT_FALSE(IS_ERR(m));
		fdput(f);
		return m;
	}

	verdict check(const std::vector<struct bpf_insn> &insns, const run_opts &o = {})
	{
		struct bpf_prog *prog = prepare(insns, o);
		int ret = run(&prog, o);
		return finish(prog, ret);
	}

	// The three steps of check, for a caller that watches the verifier alone.
	struct bpf_prog *prepare(const std::vector<struct bpf_insn> &insns, const run_opts &o)
	{
		struct bpf_prog *prog = bpf_prog_alloc(bpf_prog_size((unsigned)insns.size()), 0);
		EXPECT_NE(prog, nullptr);
		prog->len = (u32)insns.size();
		prog->type = o.type;
		memcpy(prog->insnsi, insns.data(), insns.size() * sizeof(struct bpf_insn));
		memset(log_.k, 0x5a, kLog);
		log_.k[0] = 0;
		return prog;
	}
	int run(struct bpf_prog **prog, const run_opts &o)
	{
		union bpf_attr attr = {};
		attr.prog_type = o.type;
		attr.insn_cnt = (*prog)->len;
		attr.log_level = o.level;
		attr.log_size = o.level ? o.size : 0;
		attr.log_buf = o.level ? (u64)(uintptr_t)(o.faulting_buf ? um_.end<char>() : log_.u) : 0;
		attr.prog_flags = o.flags;
		union bpf_attr __user *uattr = nullptr;
		if (o.attrs) {
			o.attrs(attr);
			memcpy(attr_.k, &attr, sizeof(attr));
			uattr = attr_.u;
		}
		if (o.priv)
			return bpf_check(prog, &attr, uattr);
		cred_test::without_capability no(CAP_SYS_ADMIN);
		return bpf_check(prog, &attr, uattr);
	}
	verdict finish(struct bpf_prog *prog, int ret)
	{
		verdict v{ret, std::string(log_.k, strnlen(log_.k, kLog)), prog->aux->used_map_cnt};
		for (u32 i = 0; i < prog->aux->used_map_cnt; i++)
			bpf_map_put(prog->aux->used_maps[i]);
		kfree(prog->aux->used_maps);
		prog->aux->used_maps = nullptr;
		prog->aux->used_map_cnt = 0;
		free_checked(prog);
		return v;
	}

	// Frees a program bpf_check handed back, with the images and records its rewriting
	// may have made, at once (as the load path's deferred steps would).
	static void free_checked(struct bpf_prog *prog)
	{
		bpf_prog_kallsyms_del_all(prog);
		bpf_prog_free_linfo(prog);
		prog->aux->linfo = nullptr;
		prog->aux->jited_linfo = nullptr;
		kvfree(prog->aux->func_info);
		prog->aux->func_info = nullptr;
		btf_put(prog->aux->btf);
		prog->aux->btf = nullptr;
		if (prog->aux->func_cnt) {
			for (u32 i = 0; i < prog->aux->func_cnt; i++)
				bpf_jit_free(prog->aux->func[i]);
			kfree(prog->aux->func);
			__bpf_prog_free(prog);
		} else if (prog->jited) {
			bpf_jit_free(prog);
		} else {
			__bpf_prog_free(prog);
		}
	}

	// The raw log bytes of the last run, terminator included.
	const char *raw_log() const { return log_.k; }
	static constexpr u32 kLog = 1 << 16;

private:
	cred_test::user_memory &um_;
	cred_test::uptr<union bpf_attr> attr_;
	cred_test::uptr<char> log_;
	std::vector<long> fds_;
	const struct bpf_verifier_ops *saved_[2];
};

inline void with_env(const std::function<void(env &)> &fn)
{
	// A walk that steps a million instructions keeps a state every twenty jumps.
	vfs_test::machine_up(256UL << 20);
	event_files_test::run_with_event_files([&](cred_test::user_memory &um) {
		env e(um);
		fn(e);
	});
}

} // namespace verifier_test
