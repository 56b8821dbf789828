// Host tests of proc: the simulated machine with the VFS caches and proc's tree made once as
// the boot makes it, and a mount of "proc" with files opened, read, written and listed
// through it by path.
#pragma once

#include "../../tests/vfs_fixture.h"
#include "../../tests/mount_paths.h"
#include "../internal.h"

#include <sstream>
#include <string>
#include <vector>

#include <ombri/capability.h>
#include <ombri/cred.h>
#include <ombri/file.h>
#include <ombri/fs_context.h>
#include <ombri/mount.h>
#include <ombri/namei.h>
#include <ombri/path.h>
#include <ombri/pid_namespace.h>
#include <ombri/proc_fs.h>
#include <ombri/uaccess.h>
#include <ombri/completion.h>
#include <ombri/mm_struct.h>
#include <ombri/sched_coredump.h>
#include <ombri/slab.h>
#include <asm/uaccess.h>

namespace proc_test {

inline void machine_up()
{
	static bool up;
	vfs_test::machine_up();
	if (!up) {
		up = true;
		proc_root_init();
		// What the initcalls register at boot.
		for (int (*init)(void) : {proc_cmdline_init, proc_loadavg_init, proc_meminfo_init, proc_softirqs_init,
					  proc_stat_init, proc_uptime_init, proc_version_init, proc_schedstat_init, proc_mm_reports_init,
					  proc_kmsg_init,
					  proc_execdomains_init,
					  ioresources_init})
			EXPECT_EQ(init(), 0);
	}
}

// A file's text as its lines, without their newlines.
inline std::vector<std::string> lines_of(const std::string &text)
{
	std::vector<std::string> out;
	std::istringstream in(text);
	for (std::string line; std::getline(in, line);)
		out.push_back(line);
	return out;
}

inline void run_in_task(std::function<void()> fn, unsigned int cpu = 1)
{
	machine_up();
	vfs_test::run_in_task(std::move(fn), cpu);
}

using vfs_test::error_text;

struct proc_mount : vfs_test::mount_paths {
	struct fs_context *fc = nullptr;

	// Options as key=value pairs; a failed option or mount leaves mnt null and the error in
	// `error`.
	int error = 0;
	explicit proc_mount(std::vector<std::pair<std::string, std::string>> options = {})
	{
		struct file_system_type *type = get_fs_type("proc");
		EXPECT_NE(type, nullptr);
		fc = fs_context_for_mount(type, 0);
		put_filesystem(type);
		EXPECT_FALSE(IS_ERR(fc));
		for (auto &o : options) {
			error = vfs_parse_fs_string(fc, o.first.c_str(), o.second.c_str(), o.second.size());
			if (error)
				return;
		}
		struct vfsmount *m = fc_mount(fc);
		if (IS_ERR(m)) {
			error = (int)PTR_ERR(m);
			return;
		}
		mnt = m;
	}
	~proc_mount()
	{
		flush_delayed_fput();
		if (mnt)
			mntput(mnt);
		if (fc)
			put_fs_context(fc);
	}
	// What a stat would show of the inode a path names (without following a last link);
	// registered entries report their entry's link count.
	struct attrs {
		umode_t mode;
		unsigned int nlink;
		u64 ino;
		uid_t uid;
		gid_t gid;
	};
	int stat(const std::string &path, attrs *st)
	{
		struct path p;
		int err = vfs_path_lookup(mnt->mnt_root, mnt, path.c_str(), 0, &p);
		if (err)
			return err;
		struct inode *inode = d_inode(p.dentry);
		struct proc_dir_entry *de = PROC_I(inode)->pde;
		*st = {inode->i_mode, de && de->nlink ? de->nlink : inode->i_nlink, inode->i_ino,
		       __kuid_val(inode->i_uid), __kgid_val(inode->i_gid)};
		path_put(&p);
		return 0;
	}
};

} // namespace proc_test

namespace proc_test {

// For a block: the running task acts as an unprivileged user, with a record of its own
// that files opened meanwhile may keep after the block.
class as_user {
public:
	explicit as_user(uid_t uid) : as_user({uid, uid, uid, uid}, {uid, uid, uid, uid}) {}
	// Real, effective, saved and file-system ids each of their own.
	struct ids {
		u32 real, effective, saved, fs;
	};
	as_user(ids uids, ids gids) : saved_real_(current->real_cred), saved_(current->cred)
	{
		struct cred *mine = prepare_creds();
		EXPECT_NE(mine, nullptr);
		mine->uid = KUIDT_INIT(uids.real);
		mine->euid = KUIDT_INIT(uids.effective);
		mine->suid = KUIDT_INIT(uids.saved);
		mine->fsuid = KUIDT_INIT(uids.fs);
		mine->gid = KGIDT_INIT(gids.real);
		mine->egid = KGIDT_INIT(gids.effective);
		mine->sgid = KGIDT_INIT(gids.saved);
		mine->fsgid = KGIDT_INIT(gids.fs);
		mine->cap_effective = mine->cap_permitted = mine->cap_inheritable = mine->cap_ambient = cap_empty_set();
		current->real_cred = get_cred(mine);
		current->cred = mine;
	}
	~as_user()
	{
		// The task's own records go back first: the last put of ours must not free the
		// record the task still acts with.
		const struct cred *mine_real = current->real_cred, *mine = current->cred;
		current->real_cred = saved_real_;
		current->cred = saved_;
		put_cred(mine_real);
		put_cred(mine);
	}

private:
	const struct cred *saved_real_, *saved_;
};

// Another process for the test's task to look at: a kernel task that has done its set-up
// and waits, alive, until the end of the block.
struct other_process {
	sim_task t;
	struct completion ready, release;
	explicit other_process(std::function<void()> setup = [] {}, unsigned int cpu = 2)
	{
		init_completion(&ready);
		init_completion(&release);
		t.start(cpu, [this, setup] {
			setup();
			complete(&ready);
			wait_for_completion(&release);
		});
		wait_for_completion(&ready);
	}
	~other_process()
	{
		complete(&release);
		EXPECT_TRUE(t.finish());
	}
	struct task_struct *task() const { return t.task(); }
	std::string dir() const { return std::to_string(t.task()->tgid); }
};

// For a block: a task is seen as a user process with the given address space record, of
// which only the fields a test sets are read; a user count that never reaches zero keeps
// anyone from tearing it down.
struct with_address_space {
	struct task_struct *task;
	struct mm_struct *mm;
	explicit with_address_space(struct task_struct *t, int dumpable = SUID_DUMP_USER) : task(t)
	{
		mm = static_cast<struct mm_struct *>(kzalloc(sizeof(struct mm_struct), GFP_KERNEL));
		atomic_set(&mm->mm_users, 2);
		set_dumpable(mm, dumpable);
		task->flags &= ~PF_KTHREAD;
		task->mm = mm;
	}
	~with_address_space()
	{
		task->mm = nullptr;
		task->flags |= PF_KTHREAD;
		EXPECT_EQ(atomic_read(&mm->mm_users), 2);
		kfree(mm);
	}
};

} // namespace proc_test
