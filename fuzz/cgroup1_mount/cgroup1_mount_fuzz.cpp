// A "cgroup" mount's option string, split at commas into "key" or "key=value" parameters,
// through parse, check and get-tree. A refusal leaves no hierarchy behind and says why in
// one of the mount's own lines (or none, for the refusals that are an error number alone);
// a mount gets a hierarchy within the controllers a legacy mount may use, named or with
// controllers; once unmounted, every controller is back on the default hierarchy and
// nothing the mount made is left allocated.
#include <optional>
#include <string>
#include <vector>

#include "../../kernel/cgroup/tests/cgroup_fixture.h"
#include "fuzz_kernel.h"

#include <ombri/errno.h>
#include <ombri/mount.h>

namespace {

using namespace cgroup_test;

// The texts a refused mount may log, by their fixed beginnings.
const char *const known_lines[] = {
	"cgroup1: Need name or subsystem set",
	"cgroup1: noprefix used incorrectly",
	"cgroup1: Empty name",
	"cgroup1: Name too long",
	"cgroup1: Invalid name",
	"cgroup1: name respecified",
	"cgroup1: release_agent respecified",
	"cgroup1: Setting release_agent not allowed",
	"cgroup1: subsys name conflicts with all",
	"cgroup1: none used incorrectly",
	"cgroup1: Unknown subsys name '",
	"cgroup1: No subsys list or none specified",
	"cgroup1: Bad value for '",
	"cgroup1: Unexpected value for '",
	"Disabled controller '",
	"Non-string source",
	"Multiple sources not supported",
	"VFS: ",
};

bool known(const char *line)
{
	// Each logged text starts with its level letter and a space.
	if (!line || !line[0] || line[1] != ' ')
		return false;
	for (const char *k : known_lines)
		if (strncmp(line + 2, k, strlen(k)) == 0)
			return true;
	return false;
}

u16 usable_mask()
{
	u16 mask = 0;
	for (int i = 0; i < CGROUP_SUBSYS_COUNT; i++)
		if (cgroup_subsys[i] && !(cgroup_disabled_mask & (1 << i)) && !(cgroup_no_v1_mask & (1 << i)))
			mask |= (u16)(1 << i);
	return mask;
}

void check_all_home()
{
	for (int i = 0; i < CGROUP_SUBSYS_COUNT; i++)
		if (cgroup_subsys[i])
			FUZZ_CHECK_MSG(cgroup_subsys[i]->root == &cgrp_dfl_root, "controller %d left on a legacy hierarchy", i);
}

void one_input(const std::string &input, bool watched = true)
{
	std::optional<fuzz::heap_watch> watch;
	if (watched)
		watch.emplace();
	int roots = cgroup_root_count;
	struct file_system_type *type = get_fs_type("cgroup");
	FUZZ_CHECK(type);
	struct fs_context *fc = fs_context_for_mount(type, 0);
	put_filesystem(type);
	FUZZ_CHECK(!IS_ERR(fc));
	fc->log = static_cast<struct fc_log *>(kzalloc(sizeof(struct fc_log), GFP_KERNEL));
	FUZZ_CHECK(fc->log);
	fc->log->usage = 1;
	int error = 0;
	size_t start = 0;
	for (;;) {
		size_t comma = input.find(',', start);
		std::string token = input.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
		error = parse_option(fc, token);
		if (error || comma == std::string::npos)
			break;
		start = comma + 1;
	}
	struct vfsmount *mnt = nullptr;
	if (!error) {
		mnt = fc_mount(fc);
		if (IS_ERR(mnt)) {
			error = (int)PTR_ERR(mnt);
			mnt = nullptr;
		}
	}
	if (error) {
		FUZZ_CHECK_MSG(error < 0 && error > -4096, "error %d", error);
		for (u8 i = fc->log->tail; i != fc->log->head; i++)
			FUZZ_CHECK_MSG(known(fc->log->buffer[i & 7]), "unknown line \"%s\"", fc->log->buffer[i & 7]);
		FUZZ_CHECK_MSG(cgroup_root_count == roots, "a refused mount left a hierarchy (%d, %d before)",
			       cgroup_root_count, roots);
	} else {
		struct cgroup_root *root =
			static_cast<struct cgroup *>(kernfs_root_from_sb(mnt->mnt_sb)->kn->priv)->root;
		FUZZ_CHECK(root != &cgrp_dfl_root);
		FUZZ_CHECK_MSG((root->subsys_mask & ~usable_mask()) == 0, "mask %#x", root->subsys_mask);
		FUZZ_CHECK_MSG(root->subsys_mask || root->name[0], "a hierarchy with neither controllers nor a name");
		mnt->mnt_flags |= MNT_INTERNAL;
		mntput(mnt);
	}
	put_fs_context(fc);
	flush_delayed_fput();
	drain();
	FUZZ_CHECK_MSG(cgroup_root_count == roots, "the hierarchy outlived its mount");
	check_all_home();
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
	boot();
	// What a first mount leaves for good (caches, the id allocators' nodes) exists before
	// any input is watched.
	vfs_test::run_in_task([] {
		movable();
		for (const char *warm : {"none,name=warm", "cpu,cpuacct", ""})
			one_input(warm, false);
	});
	fuzz::watch_allocations();
	fuzz::quiet_console();
	return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	if (size > 256)
		return -1;
	std::string input((const char *)data, size);
	vfs_test::run_in_task([&] {
		movable();
		one_input(input);
	});
	return 0;
}
