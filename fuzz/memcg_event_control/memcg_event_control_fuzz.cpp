// Texts written to a legacy memory group's cgroup.event_control, as user space writes them:
// the group's task holds, in this order, descriptors 0 to 6: an event counter, the group's
// memory.usage_in_bytes, memory.oom_control, memory.pressure_level and memory.stat, a
// sibling group's memory.usage_in_bytes, and a closed slot. Whatever the text, the answer
// is the text's length or an error number; a refused text registers nothing; and once the
// descriptors are closed and the groups removed, every registration is gone, each having
// signalled its counter once, and nothing the input made is left allocated.
#include <optional>
#include <string>
#include <vector>

#include "../../fs/tests/file_fixture.h"
#include "../../kernel/cgroup/tests/cgroup_fixture.h"
#include "../../mm/memcontrol_internal.h"
#include "fuzz_kernel.h"

#include <ombri/anon_inodes.h>
#include <ombri/errno.h>
#include <ombri/eventfd.h>
#include <ombri/file.h>
#include <ombri/memcontrol.h>
#include <ombri/mount.h>

extern "C" {
long sys_eventfd2(unsigned int, int);
long sys_close(unsigned int);
}

namespace {

using namespace cgroup_test;

legacy_mount *legacy;

int open_fd(const std::string &path)
{
	struct file *f = legacy->open(path, O_RDONLY);
	FUZZ_CHECK_MSG(!IS_ERR(f), "open %s", path.c_str());
	int fd = get_unused_fd_flags(0);
	FUZZ_CHECK(fd >= 0);
	fd_install((unsigned int)fd, f);
	return fd;
}

struct mem_cgroup *memcg_of(const std::string &path)
{
	struct cgroup *c = group_below(&legacy->root()->cgrp, path);
	FUZZ_CHECK(c);
	return mem_cgroup_from_css(c->subsys[memory_cgrp_id]);
}

bool registered_nothing(struct mem_cgroup *memcg)
{
	return list_empty(&memcg->event_list) && list_empty(&memcg->oom_notify) && list_empty(&memcg->vmpressure.events) &&
	       !memcg->thresholds.primary;
}

void one_input(const std::string &text, bool watched = true)
{
	file_test::own_files files;
	std::optional<fuzz::heap_watch> watch;
	if (watched)
		watch.emplace();
	FUZZ_CHECK(legacy->mkdir("a") == 0);
	FUZZ_CHECK(legacy->mkdir("b") == 0);
	int efd = (int)sys_eventfd2(0, EFD_NONBLOCK);
	FUZZ_CHECK(efd == 0);
	struct file *counter = fget(0);
	std::vector<int> fds = {efd, open_fd("a/memory.usage_in_bytes"), open_fd("a/memory.oom_control"),
				open_fd("a/memory.pressure_level"), open_fd("a/memory.stat"),
				open_fd("b/memory.usage_in_bytes"), open_fd("a/memory.failcnt")};
	for (size_t i = 0; i < fds.size(); i++)
		FUZZ_CHECK(fds[i] == (int)i);
	FUZZ_CHECK(sys_close(6) == 0);

	long r = legacy->write("a/cgroup.event_control", text);
	FUZZ_CHECK_MSG(r == (long)text.size() || (r < 0 && r > -4096) || (text.empty() && r == 0), "%ld", r);
	struct mem_cgroup *a = memcg_of("a"), *b = memcg_of("b");
	if (r <= 0)
		FUZZ_CHECK_MSG(registered_nothing(a), "a refused text (%ld) registered", r);
	FUZZ_CHECK(registered_nothing(b));
	bool took = r > 0;

	for (int fd = 0; fd < 6; fd++)
		FUZZ_CHECK(sys_close((unsigned int)fd) == 0);
	flush_delayed_fput();
	FUZZ_CHECK(legacy->rmdir("a") == 0);
	FUZZ_CHECK(legacy->rmdir("b") == 0);
	drain();
	flush_scheduled_work();
	drain();
	// The registration was dropped either when its counter closed or when the group went;
	// either way it said so once.
	__u64 v = 0;
	loff_t pos = 0;
	ssize_t n = kernel_read(counter, &v, sizeof(v), &pos);
	FUZZ_CHECK_MSG(took ? (n == 8 && v == 1) : n == -EAGAIN, "read %zd, count %llu", n, (unsigned long long)v);
	fput(counter);
	flush_delayed_fput();
	rcu_barrier();
	flush_scheduled_work();
	drain();
	if (watched)
		watch->check();
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
	fuzz::quiet_console();
	sleepers::machine_env->SetUp();
	with_memory_controller = true;
	boot();
	vfs_test::run_in_task([] {
		movable();
		FUZZ_CHECK(mem_cgroup_init() == 0);
		FUZZ_CHECK(anon_inode_init() == 0);
		legacy = new legacy_mount({"memory"});
		FUZZ_CHECK(legacy->error == 0);
		// What a first round leaves for good (caches, the id allocators' nodes) exists
		// before any input is watched.
		one_input("0 1 16M", false);
		one_input("0 3 low", false);
	});
	fuzz::watch_allocations();
	fuzz::quiet_console();
	return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	if (size > 64)
		return -1;
	std::string text((const char *)data, size);
	vfs_test::run_in_task([&] {
		movable();
		one_input(text);
	});
	return 0;
}
