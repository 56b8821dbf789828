// SEOmbri started as the build starts it, next to the capability module, for the hook tests:
// the machine and audit come up once, the framework boots the two modules, and a case
// loads the test policies, acts in a domain and makes the inodes, files and tasks whose
// callers are not built here.
#ifndef SEOMBRI_TESTS_HOOKS_FIXTURE_H
#define SEOMBRI_TESTS_HOOKS_FIXTURE_H

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <unordered_set>
#include <vector>

#include "../ss/tests/server_fixture.h"
#include "../../../fs/tests/vfs_fixture.h"
#include "../../../kernel/tests/cred_fixture.h"
#include "../../tests/lsm_fixture.h"

#include "../../../kernel/audit_internal.h"
#include "../objsec.h"
#include <ombri/audit.h>
#include <ombri/dcache.h>
#include <ombri/file.h>
#include <ombri/mount.h>
#include <ombri/path.h>
#include <ombri/netlink.h>
#include <ombri/netlink_sock.h>
#include <ombri/security.h>
#include <ombri/signal_struct.h>
#include <ombri/task.h>
#include <ombri/skbuff.h>
#include <uapi/ombri/audit.h>

extern "C" struct lsm_info lsm_info_seombri;

namespace seombri_test {

using policy_test::record;

inline std::vector<record> records() { return policy_test::queued_records(); }

// The test machine's scheduler started its first tasks (kthreadd, the grace-period thread)
// before this start-up, which the boot never does: their credentials get the module's part
// here, labelled as the boot credential is.
inline void label_earlier_tasks()
{
	auto label = [](const struct cred *c) {
		if (!c || c->security)
			return;
		struct cred *w = const_cast<struct cred *>(c);
		w->security = kzalloc(lsm_blob_totals.lbs_cred, GFP_KERNEL);
		ASSERT_NE(w->security, nullptr);
		seombri_cred(w)->sid = seombri_cred(w)->old_sid = SECINITSID_KERNEL;
	};
	rcu_read_lock();
	for (struct task_struct *p = list_entry(init_task.tasks.next, struct task_struct, tasks); p != &init_task;
	     p = list_entry(p->tasks.next, struct task_struct, tasks)) {
		struct task_struct *t;
		for_each_thread(p, t) {
			label(t->real_cred);
			label(t->cred);
		}
	}
	rcu_read_unlock();
}

struct boot_result {
	std::string log;
	std::string names;
	u32 boot_sid;
};

// Boots once per process, before any worker takes a credential, so that every credential
// carries the module's part; the log and what start-up left are kept for the start-up case.
inline const boot_result &booted()
{
	static boot_result *r = [] {
		auto *res = new boot_result;
		host_mm_init(page_alloc_test::kBase, 64UL << 20);
		kmem_cache_init();
		cred_test::boot_once();
		if (!skbuff_head_cache)
			skb_init();
		audit_core_init();
		// Start-up labels the credential the boot task runs on.
		current->real_cred = current->cred = &init_cred;
		seombri_blob_sizes = {24, 16, 40, 8, 4, 0};
		res->log = lsm_test::boot({lsm_test::capability_module(), &lsm_info_seombri});
		res->names = lsm_test::names();
		res->boot_sid = cred_sid(&init_cred);
		label_earlier_tasks();
		EXPECT_EQ(workqueue_init(), 0);
		vfs_caches_init();
		filelock_init();
		return res;
	}();
	return *r;
}

// Runs fn in a kernel task of its own credential: what sleeps may not run on the test's
// thread.
inline void run_as_task(std::function<void()> fn)
{
	booted();
	sim_task t;
	t.start(1, std::move(fn));
	ASSERT_TRUE(t.finish(600));
}

inline const struct file_operations test_fops = {};

// A file opened by the current task on a fresh inode of a libtest mount.
struct mounted_file {
	struct vfsmount *mnt = vfs_kern_mount(&vfs_test::libtest_fs_type, 0, "libtest", nullptr);
	struct inode *inode = nullptr;
	struct file *file = nullptr;
	mounted_file(u32 label, unsigned int flags)
	{
		EXPECT_FALSE(IS_ERR(mnt));
		inode = new_inode(mnt->mnt_sb);
		inode->i_ino = get_next_ino();
		inode->i_mode = S_IFREG | 0644;
		inode->i_fop = &test_fops;
		struct dentry *d = d_alloc_name(mnt->mnt_root, "f");
		d_add(d, inode);
		struct seombri_inode_label *isec = seombri_inode(inode);
		isec->sid = label;
		isec->sclass = SECCLASS_FILE;
		isec->label_state = LABEL_DONE;
		struct path path = {mnt, d};
		file = dentry_open(&path, flags, current_cred());
		dput(d);
	}
	~mounted_file()
	{
		if (!IS_ERR_OR_NULL(file))
			fput(file);
		mntput(mnt);
	}
};

inline int load(const std::string &name)
{
	std::vector<char> img = policy_test::image(name);
	return security_install_policy(&seombri_state, img.data(), img.size());
}

inline u32 sid(const char *text)
{
	u32 s = 0;
	EXPECT_EQ(security_parse_context(&seombri_state, text, (u32)strlen(text), &s, GFP_KERNEL), 0) << text;
	return s;
}

inline std::string context(u32 s)
{
	char *t = nullptr;
	u32 len = 0;
	if (security_sid_to_string(&seombri_state, s, &t, &len))
		return "<error>";
	std::string out(t, len ? len - 1 : 0);
	kfree(t);
	return out;
}

// The current task acts in the given domain from here on.
inline void act_as(u32 s)
{
	struct cred *new_ = prepare_creds();
	ASSERT_NE(new_, nullptr);
	seombri_cred(new_)->sid = s;
	commit_creds(new_);
}

// An inode of the given mode and label, with a superblock of its own.
struct test_inode {
	struct super_block *sb = (struct super_block *)calloc(1, sizeof(struct super_block));
	struct inode *inode = (struct inode *)calloc(1, sizeof(struct inode));
	test_inode(umode_t mode, u32 s)
	{
		inode->i_sb = sb;
		inode->i_mode = mode;
		EXPECT_EQ(security_inode_alloc(inode), 0);
		struct seombri_inode_label *isec = seombri_inode(inode);
		isec->sid = s;
		isec->sclass = inode_mode_to_security_class(mode);
		isec->label_state = LABEL_DONE;
	}
	~test_inode()
	{
		security_inode_free(inode);
		rcu_barrier();
		free(inode);
		free(sb);
	}
	u32 &sid() { return seombri_inode(inode)->sid; }
};

// A task seen only through its credential: the target of signals and process checks.
struct test_task {
	struct task_struct *task = (struct task_struct *)calloc(1, sizeof(struct task_struct));
	explicit test_task(u32 s)
	{
		struct cred *c = prepare_creds();
		EXPECT_NE(c, nullptr);
		seombri_cred(c)->sid = s;
		task->real_cred = task->cred = c;
	}
	~test_task()
	{
		put_cred(task->real_cred);
		free(task);
	}
};

// The module's own implementation of a hook, for hooks whose wrapper also sends file
// events through objects these tests do not make.
#define SEOMBRI_HOOK(NAME, ...) \
	[&]() { \
		struct security_hook_list *hp; \
		hlist_for_each_entry(hp, &security_hook_heads.NAME, list) \
			if (!strcmp(hp->lsm, "seombri")) \
				return hp->hook.NAME(__VA_ARGS__); \
		ADD_FAILURE() << "no seombri " #NAME; \
		return -1; \
	}()

class Hooks : public ::testing::Test {
protected:
	void SetUp() override
	{
		booted();
		audit_enabled = AUDIT_ON;
		audit_failure = AUDIT_FAIL_PRINTK;
		audit_backlog_limit = 0;
		audit_rate_limit = 0;
		current->real_cred = get_cred(&init_cred);
		current->cred = get_cred(&init_cred);
		seombri_state.enforcing = true;
		records();
	}
	void TearDown() override
	{
		exit_creds(current);
		current->real_cred = current->cred = &init_cred;
		seombri_state.enforcing = false;
		records();
	}
	// The policy of the hook tests, loaded once; later loads are reloads.
	void hooks_policy()
	{
		ASSERT_EQ(load("hooks"), 0);
		user_ = sid("system_u:system_r:user_t");
		other_ = sid("system_u:system_r:other_t");
		cur_ = sid("system_u:system_r:cur_t");
		file_ = sid("system_u:system_r:file_t");
		records();
	}
	u32 user_ = 0, other_ = 0, cur_ = 0, file_ = 0;
};

} // namespace seombri_test

#endif
