// Rule requests as a daemon sends them: the input is the request itself (header, 64
// fields and the string buffer), offered for addition. A refusal is one of the errors of
// a bad request or of a path's lookup; an accepted rule lists back into a request that
// converts to the same rule (adding it again is a duplicate), and deleting every listed
// rule empties the lists and the rule counters again and gives all memory back. Watched
// paths, programs and directory trees are looked up in a small tree, /fz/a holding the file
// b; a deleted tree is pruned before the memory is counted.
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "../../fs/tests/vfs_fixture.h"
#include "../../fs/tests/kernel_mkdir.h"
#include "fuzz_kernel.h"

#include "../../kernel/audit_internal.h"
#include <ombri/errno.h>
#include <ombri/file.h>
#include <ombri/fsnotify_backend.h>
#include <ombri/rcupdate.h>
#include <ombri/sched.h>
#include <ombri/workqueue.h>

namespace {

int collect(void *arg, const struct audit_rule_data *rule, size_t size)
{
	auto *v = static_cast<std::vector<std::vector<char>> *>(arg);
	v->emplace_back((const char *)rule, (const char *)rule + size);
	return 0;
}

std::vector<std::vector<char>> listed()
{
	std::vector<std::vector<char>> out;
	int n = audit_list_rules_each(collect, &out);
	FUZZ_CHECK(n >= 0 && (size_t)n == out.size());
	return out;
}

bool allowed_refusal(int err)
{
	// A path's lookup may also find a file where a directory must be.
	static const int errs[] = {-EINVAL, -ENAMETOOLONG, -EEXIST, -ENOENT, -ENOMEM, -ENOTDIR};
	for (int e : errs)
		if (err == e)
			return true;
	return false;
}

// Marks, their directories' connectors and parents go a work item and grace periods after
// their rules.
void settle(fuzz::heap_watch *watch)
{
	auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
	for (int i = 0; i < 3 || (watch && !watch->settled() && std::chrono::steady_clock::now() < end); i++) {
		audit_tree_prune_pending();
		fsnotify_wait_marks_destroyed();
		rcu_barrier();
		flush_workqueue(system_unbound_wq);
		rcu_barrier();
		yield();
	}
}

void one_input(const uint8_t *data, size_t size)
{
	fuzz::heap_watch watch;
	// The request in a buffer of exactly its size, so that a read past it is caught.
	auto *req = static_cast<char *>(malloc(size ? size : 1));
	memcpy(req, data, size);
	int err = audit_rule_change(AUDIT_ADD_RULE, 0, req, size);
	FUZZ_CHECK_MSG(err == 0 || allowed_refusal(err), "refused with %d", err);
	free(req);

	auto rules = listed();
	FUZZ_CHECK(rules.size() == (err == 0 ? 1u : 0u));
	for (auto &r : rules) {
		// The listed form is a request for the very same rule.
		int again = audit_rule_change(AUDIT_ADD_RULE, 0, r.data(), r.size());
		FUZZ_CHECK_MSG(again == -EEXIST, "the listed rule added again: %d", again);
		FUZZ_CHECK(audit_rule_change(AUDIT_DEL_RULE, 0, r.data(), r.size()) == 0);
		FUZZ_CHECK(audit_rule_change(AUDIT_DEL_RULE, 0, r.data(), r.size()) == -ENOENT);
	}
	FUZZ_CHECK(listed().empty());
	FUZZ_CHECK(audit_n_rules == 0);
	FUZZ_CHECK(audit_signals == 0);
	// Deleted rules are freed after a grace period: then all the input made is gone.
	settle(&watch);
	watch.check();
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
	fuzz::quiet_console();
	sleepers::machine_env->SetUp();
	vfs_test::run_in_task([] {
		FUZZ_CHECK(fsnotify_init() == 0);
		FUZZ_CHECK(audit_watch_init() == 0);
		FUZZ_CHECK(audit_fsnotify_init() == 0);
		FUZZ_CHECK(audit_tree_init() == 0);
		struct dentry *fz = root_dir("fz");
		struct dentry *a = kernel_mkdir(fz, "a");
		kernel_mkfile(a, "b");
		dput(fz);
		// What the first marks allocate for good (the caches' first slabs, and the workers
		// their reapers need when several marks go at once), made by the sequence of an
		// input, three times over.
		static const char *const warm[] = {"/fz/a/b", "/fz/a/c"};
		for (int round = 0; round < 3; round++)
			for (const char *path : warm)
				for (u32 type : {AUDIT_WATCH, AUDIT_EXE, AUDIT_DIR}) {
					if (type == AUDIT_DIR && strcmp(path, "/fz/a/b"))
						continue; // a tree's path must exist
					std::vector<char> r(sizeof(struct audit_rule_data) + strlen(path));
					auto *rd = reinterpret_cast<struct audit_rule_data *>(r.data());
					rd->flags = type == AUDIT_EXE ? AUDIT_FILTER_TASK : AUDIT_FILTER_EXIT;
					rd->action = AUDIT_ALWAYS;
					rd->field_count = 1;
					rd->fields[0] = type;
					rd->fieldflags[0] = type == AUDIT_EXE ? AUDIT_NOT_EQUAL : AUDIT_EQUAL;
					rd->values[0] = (u32)strlen(path);
					rd->buflen = (u32)strlen(path);
					memcpy(rd->buf, path, strlen(path));
					FUZZ_CHECK(audit_rule_change(AUDIT_ADD_RULE, 0, r.data(), r.size()) == 0);
					FUZZ_CHECK(audit_rule_change(AUDIT_ADD_RULE, 0, r.data(), r.size()) == -EEXIST);
					FUZZ_CHECK(audit_rule_change(AUDIT_DEL_RULE, 0, r.data(), r.size()) == 0);
					FUZZ_CHECK(audit_rule_change(AUDIT_DEL_RULE, 0, r.data(), r.size()) == -ENOENT);
					settle(nullptr);
				}
		// The workers' pools settle after their last work: a manager may still be adding
		// the idle worker a busy pool keeps.
		for (int i = 0; i < 5; i++)
			settle(nullptr);
		settle(nullptr);
	});
	fuzz::watch_allocations();
	fuzz::quiet_console();
	return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	vfs_test::run_in_task([&] { one_input(data, size); });
	return 0;
}
