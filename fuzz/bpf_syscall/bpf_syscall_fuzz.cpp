// Sequences of bpf calls as user space makes them: each step is a command, a record size,
// record bytes and user buffers, run as root or as a caller without CAP_SYS_ADMIN. Map
// descriptors the sequence made can be named by the records that follow; programs of the
// test type may be loaded, looked up by id, described and test-run, and programs of the
// control groups' types attached to, detached from and queried on two groups (f and f/g
// of a cgroup2 mount) whose directories the records can name. Whatever the
// bytes, every answer is 0, a descriptor or an error number the call may give; once the
// sequence closes its descriptors every map's free has run, so the user's locked-memory
// count is back where it started; once the groups' programs are detached, the switch of
// the group hooks is off again.
#include <cstring>
#include <vector>

#include "../../arch/arm64/tests/a64_interp.h"

#include "../../fs/tests/event_files_fixture.h"
#include "../../arch/arm64/tests/bpf_jit_run.h"
#include "../../kernel/bpf/tests/test_prog_type.h"
#include "../../kernel/cgroup/tests/cgroup_fixture.h"
#include "../../kernel/locking/tests/sleepers.h"
#include "fuzz_kernel.h"

#include <asm/host.h>
#include <asm/uaccess.h>
#include <ombri/anon_inodes.h>
#include <ombri/bpf-cgroup.h>
#include <ombri/bpf.h>
#include <ombri/cred.h>
#include <ombri/dcache.h>
#include <ombri/errno.h>
#include <ombri/fdtable.h>
#include <ombri/file.h>
#include <ombri/rcupdate.h>
#include <ombri/sched.h>
#include <ombri/sched_user.h>
#include <ombri/signal_struct.h>
#include <ombri/workqueue.h>
#include <uapi/ombri/capability.h>
#include <uapi/ombri/resource.h>

extern "C" long sys_bpf(int, union bpf_attr *, unsigned int);
extern "C" long sys_close(unsigned int);

namespace {

constexpr size_t UWINDOW = 8192;
constexpr size_t BUFS = 4608; // key and value buffers after the record

struct cred unpriv_cred;
// The groups the records may name, under one mount for the whole run.
cgroup_test::cgroup_mount *groups_mount;
const char *const kGroups[] = {"f", "f/g"};

// Takes every program off both groups, as their removal would.
void detach_all()
{
	mutex_lock(&cgroup_mutex);
	for (const char *name : kGroups) {
		struct cgroup *cgrp = cgroup_test::group(name);
		for (u32 type = 0; type < MAX_BPF_ATTACH_TYPE; type++)
			while (!list_empty(&cgrp->bpf.progs[type])) {
				auto *pl = list_first_entry(&cgrp->bpf.progs[type], struct bpf_prog_list, node);
				FUZZ_CHECK(__cgroup_bpf_detach(cgrp, pl->prog, (enum bpf_attach_type)type) == 0);
			}
	}
	mutex_unlock(&cgroup_mutex);
}

bool allowed(long r)
{
	if (r >= 0)
		return true;
	switch (-r) {
	case EPERM:
	case EINVAL:
	case EBADF:
	case E2BIG:
	case EFAULT:
	case ENOMEM:
	case EBUSY:
	case ENOENT:
	case ENOTSUPP:
	case EOPNOTSUPP:
	case EEXIST:
	case EMFILE:
	case ENOSPC:
	case EBADFD: // an information record asked of a descriptor that is not open
	case EACCES: // a program the verifier refused
		return true;
	default:
		return false;
	}
}

} // namespace

namespace {
void run_steps(const uint8_t *data, size_t size, cred_test::user_memory &um);
} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
	fuzz::quiet_console();
	sleepers::machine_env->SetUp();
	event_files_test::run_with_event_files([](cred_test::user_memory &um) {
		// One map made and closed first fills the id allocator's per-CPU node reserve,
		// which outlives every input.
		static const uint8_t warm[] = {0, 0, 112, 0, 16, 2, 0, 0, 0, 4, 0, 0, 0, 8, 0, 0, 0, 4, 0, 0, 0};
		cgroup_test::boot();
		groups_mount = new cgroup_test::cgroup_mount();
		for (const char *name : kGroups)
			FUZZ_CHECK(cgroup_test::cg_mkdir(name) == 0);
		run_steps(warm, sizeof(warm), um);
		// Large maps are refused by the charge instead of filling the host.
		current->signal->rlim[RLIMIT_MEMLOCK].rlim_cur = 32768;
		unpriv_cred = *current->cred;
		cap_lower(unpriv_cred.cap_effective, CAP_SYS_ADMIN);
	});
	// Programs of the test type can be loaded, queried and test-run (compiled on the A64
	// interpreter, which stops any access outside the program's memory).
	bpf_jit_limit_init();
	static test_prog_type::installed types;
	test_prog_type::native_run = [](const struct bpf_prog *prog, void *ctx, u64 *r0) {
		static bpf_jit_test::machine m;
		m.cpu.regions.clear();
		m.allow(ctx, sizeof(test_prog_type::run_area));
		return !prog->aux->func_cnt && m.run(prog, ctx, test_prog_type::kCtxSize, r0);
	};
	fuzz::quiet_console();
	return 0;
}

namespace {

void run_steps(const uint8_t *data, size_t size, cred_test::user_memory &um)
{
	auto w = um.alloc<unsigned char>(UWINDOW);
	unsigned char *window = w.k;
	const unsigned long ubase = (unsigned long)w.u;
	struct user_struct *user = current_user();
	long locked_before = atomic_long_read(&user->locked_vm);
	const struct cred *root_cred = current->cred;
	std::vector<long> fds;
	long group_fds[2];
	for (int i = 0; i < 2; i++) {
		struct file *f = groups_mount->open(kGroups[i], O_RDONLY | O_DIRECTORY);
		FUZZ_CHECK(!IS_ERR(f));
		group_fds[i] = get_unused_fd_flags(0);
		fd_install((unsigned int)group_fds[i], f);
	}
	size_t at = 0;
	// Step: command, flags, size (2 bytes), record length, record bytes.
	while (size - at >= 5) {
		int cmd = data[at] % 26;
		u8 flags = data[at + 1];
		unsigned int rec_size = ((unsigned)data[at + 2] | (unsigned)data[at + 3] << 8) % 4200;
		size_t len = data[at + 4];
		at += 5;
		if (len > size - at)
			len = size - at;
		memset(window, 0, UWINDOW);
		memcpy(window, data + at, len);
		// The last buffer slot holds a program a load may point at: r0 = 1, exit.
		static const u8 ret1[16] = {0xb7, 0, 0, 0, 1, 0, 0, 0, 0x95, 0, 0, 0, 0, 0, 0, 0};
		memcpy(window + BUFS + 63 * 8, ret1, sizeof(ret1));
		at += len;
		// Small numbers in the descriptor fields name the sequence's own maps.
		for (int off : {0, 20})
			if (!fds.empty() && (flags & (off ? 0x10 : 0x08))) {
				u32 fd = (u32)fds[window[off] % fds.size()];
				memcpy(window + off, &fd, 4);
			}
		// A group's directory as the target, and one of the sequence's descriptors as the
		// program to attach or detach.
		if (flags & 0x20) {
			u32 fd = (u32)group_fds[window[0] % 2];
			memcpy(window, &fd, 4);
		}
		if (!fds.empty() && (flags & 0x40)) {
			u32 fd = (u32)fds[window[4] % fds.size()];
			memcpy(window + 4, &fd, 4);
		}
		// Key and value pointers into the buffers, or the record's own bytes.
		for (int off : {8, 16})
			if (flags & (off == 8 ? 0x02 : 0x04)) {
				u64 p = ubase + BUFS + (window[off] % 64) * 8;
				memcpy(window + off, &p, 8);
			}
		if (flags & 0x01)
			current->cred = current->real_cred = &unpriv_cred;
		long r = sys_bpf(cmd, (union bpf_attr *)ubase, rec_size);
		current->cred = current->real_cred = root_cred;
		FUZZ_CHECK_MSG(allowed(r), "command %d gave %ld", cmd, r);
		// Every command that hands out a descriptor: the sequence closes them all.
		if ((cmd == BPF_MAP_CREATE || cmd == BPF_PROG_LOAD || cmd == BPF_PROG_GET_FD_BY_ID ||
		     cmd == BPF_MAP_GET_FD_BY_ID || cmd == BPF_BTF_LOAD || cmd == BPF_BTF_GET_FD_BY_ID) &&
		    r >= 0)
			fds.push_back(r);
	}
	detach_all();
	for (long fd : fds)
		FUZZ_CHECK(sys_close((unsigned int)fd) == 0);
	for (long fd : group_fds)
		FUZZ_CHECK(sys_close((unsigned int)fd) == 0);
	// The files' release queues each map's free, which waits for readers.
	flush_delayed_fput();
	rcu_barrier();
	flush_scheduled_work();
	rcu_barrier();
	FUZZ_CHECK_MSG(atomic_long_read(&user->locked_vm) == locked_before, "locked_vm %ld, was %ld",
		       atomic_long_read(&user->locked_vm), locked_before);
	FUZZ_CHECK(!static_key_enabled(&cgroup_bpf_enabled_key.key));
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	if (size > 16384)
		return -1;
	event_files_test::run_with_event_files([&](cred_test::user_memory &um) {
		run_steps(data, size, um);
	});
	return 0;
}
