// Checked attribute changes on the dirtest file system: set-id stripping on write, the
// ownership and mode rules of setattr_prepare, notify_change's refusals, and the owner of
// new inodes in set-group-id directories.
#include "dirtest_fs.h"

#include <string>

#include <ombri/signal.h>
#include <uapi/ombri/resource.h>
#include <ombri/signal_struct.h>
#include <ombri/capability.h>
#include <ombri/fs.h>

using namespace vfs_test;
using dirtest::mounted;

namespace {

// A file of the given mode owned by uid 2000, group 2000.
struct inode *make_file(mounted &m, const std::string &name, umode_t mode)
{
	EXPECT_EQ(sys_mknodat(AT_FDCWD, m.p(name), S_IFREG, 0), 0);
	struct inode *inode = m.inode(name);
	inode->i_mode = mode;
	inode->i_uid = KUIDT_INIT(2000);
	inode->i_gid = KGIDT_INIT(2000);
	return inode;
}

// A write by the caller through an open file of name: what file_remove_privs leaves.
int remove_privs(mounted &m, const std::string &name)
{
	struct file file = {};
	EXPECT_EQ(kern_path((m.where + "/" + name).c_str(), 0, &file.f_path), 0);
	file.f_inode = file.f_path.dentry->d_inode;
	inode_lock(file.f_inode);
	int err = file_remove_privs(&file);
	inode_unlock(file.f_inode);
	path_put(&file.f_path);
	return err;
}

int change(mounted &m, const std::string &name, struct iattr attr)
{
	struct path path;
	EXPECT_EQ(kern_path((m.where + "/" + name).c_str(), 0, &path), 0);
	inode_lock(path.dentry->d_inode);
	int err = notify_change(path.dentry, &attr, nullptr);
	inode_unlock(path.dentry->d_inode);
	path_put(&path);
	return err;
}

} // namespace

TEST(Attr, WriteBySomeoneElseStripsSetIdBits)
{
	run_in_task([] {
		mounted m("privs");
		struct {
			umode_t mode;
			bool privileged;
			umode_t after;
		} cases[] = {
			{04755, false, 0755},  {02755, false, 0755},  {06755, false, 0755},
			{02745, false, 02745}, // set-group-id without group execute marks locking: stays
			{0755, false, 0755},   {04755, true, 04755},  {02755, true, 02755},
		};
		int n = 0;
		for (auto &c : cases) {
			std::string name = "f" + std::to_string(n++);
			struct inode *inode = make_file(m, name, S_IFREG | c.mode);
			if (c.privileged) {
				EXPECT_EQ(remove_privs(m, name), 0);
			} else {
				cred_test::become(1000, 1000);
				EXPECT_EQ(remove_privs(m, name), 0);
				cred_test::become(0, 0);
			}
			EXPECT_EQ(inode->i_mode, S_IFREG | c.after) << name << " " << std::oct << c.mode;
		}
		// A directory keeps its bits: only regular files run as their owner.
		ASSERT_EQ(sys_mkdirat(AT_FDCWD, m.p("d"), 0755), 0);
		m.inode("d")->i_mode = S_IFDIR | 02755;
		cred_test::become(1000, 1000);
		EXPECT_EQ(remove_privs(m, "d"), 0);
		EXPECT_EQ(m.inode("d")->i_mode, S_IFDIR | 02755);
		cred_test::become(0, 0);

		// With nothing left to strip on a file system that allows it, later writes skip the check.
		m.inode("")->i_sb->s_flags |= SB_NOSEC;
		struct inode *plain = make_file(m, "plain", S_IFREG | 0644);
		EXPECT_EQ(remove_privs(m, "plain"), 0);
		EXPECT_TRUE(plain->i_flags & S_NOSEC);
		struct inode *suid = make_file(m, "suid", S_IFREG | 04755);
		cred_test::become(1000, 1000);
		EXPECT_EQ(remove_privs(m, "suid"), 0);
		cred_test::become(0, 0);
		EXPECT_EQ(suid->i_mode, S_IFREG | 0755);
		EXPECT_TRUE(suid->i_flags & S_NOSEC);
		m.inode("")->i_sb->s_flags &= ~SB_NOSEC;
	});
}

TEST(Attr, SetattrPrepareAndNotifyChangeRules)
{
	run_in_task([] {
		mounted m("setattr");
		struct inode *inode = make_file(m, "f", S_IFREG | 0644);
		struct iattr a = {};

		// The size limit holds even when the change is forced.
		inode->i_sb->s_maxbytes = 1 << 20;
		a.ia_valid = ATTR_SIZE | ATTR_FORCE;
		a.ia_size = (1 << 20) + 1;
		EXPECT_EQ(change(m, "f", a), -EFBIG);
		a.ia_size = 1 << 20;
		EXPECT_EQ(change(m, "f", a), 0);
		EXPECT_EQ(inode->i_size, 1 << 20);
		a.ia_size = -1;
		EXPECT_EQ(change(m, "f", a), -EINVAL);
		inode->i_sb->s_maxbytes = 0x7fffffffffffffffLL;

		// Growing past the file-size limit also sends SIGXFSZ; up to it, nothing.
		struct rlimit saved = current->signal->rlim[RLIMIT_FSIZE];
		current->sighand->action[SIGXFSZ - 1].sa.sa_handler = SIG_DFL;
		current->signal->rlim[RLIMIT_FSIZE].rlim_cur = (2 << 20);
		a.ia_size = (2 << 20) + 1;
		EXPECT_EQ(change(m, "f", a), -EFBIG);
		EXPECT_TRUE(sigismember(&current->pending.signal, SIGXFSZ));
		sigdelset(&current->pending.signal, SIGXFSZ);
		a.ia_size = 2 << 20;
		EXPECT_EQ(change(m, "f", a), 0);
		EXPECT_FALSE(sigismember(&current->pending.signal, SIGXFSZ));
		recalc_sigpending();
		current->sighand->action[SIGXFSZ - 1].sa.sa_handler = SIG_IGN;
		current->signal->rlim[RLIMIT_FSIZE] = saved;

		struct {
			uid_t uid;                   // the caller, group 2000 unless 1000
			unsigned valid;
			umode_t mode;
			uid_t new_uid;
			gid_t new_gid;
			long expect;
		} cases[] = {
			{1000, ATTR_MODE, 0600, 0, 0, -EPERM},                  // not the owner
			{2000, ATTR_MODE, 0600, 0, 0, 0},                       // the owner
			{2000, ATTR_UID, 0, 3000, 0, -EPERM},                   // giving the file away
			{2000, ATTR_UID, 0, 2000, 0, 0},                        // keeping it
			{2000, ATTR_GID, 0, 0, 2000, 0},                        // to its own group
			{2000, ATTR_GID, 0, 0, 3000, -EPERM},                   // to a group the owner is not in
			{1000, ATTR_MTIME | ATTR_MTIME_SET, 0, 0, 0, -EPERM},   // setting times on another's file
			{1000, ATTR_TOUCH | ATTR_MTIME | ATTR_ATIME, 0, 0, 0, -EACCES}, // touching without write access
			{0, ATTR_UID, 0, (uid_t)-1, 0, -EOVERFLOW},             // an id the inode cannot store
		};
		for (auto &c : cases) {
			cred_test::become(c.uid, c.uid == 1000 ? 1000 : 2000);
			if (c.uid == 0)
				cred_test::become(0, 0);
			struct iattr at = {};
			at.ia_valid = c.valid;
			at.ia_mode = S_IFREG | c.mode;
			at.ia_uid = KUIDT_INIT(c.new_uid);
			at.ia_gid = KGIDT_INIT(c.new_gid);
			EXPECT_EQ(change(m, "f", at), c.expect) << c.uid << " valid " << std::hex << c.valid;
		}
		cred_test::become(0, 0);

		// A mode with set-group-id from an owner outside the group loses that bit.
		inode->i_gid = KGIDT_INIT(3000);
		cred_test::become(2000, 2000);
		struct iattr at = {};
		at.ia_valid = ATTR_MODE;
		at.ia_mode = S_IFREG | 02755;
		EXPECT_EQ(change(m, "f", at), 0);
		EXPECT_EQ(inode->i_mode, S_IFREG | 0755);
		cred_test::become(0, 0);

		// Only set-id removal asked on a file without set-id bits: nothing to do at all.
		struct timespec64 ctime = inode->i_ctime = {1, 0};
		at.ia_valid = ATTR_KILL_SUID | ATTR_KILL_SGID;
		EXPECT_EQ(change(m, "f", at), 0);
		EXPECT_EQ(inode->i_ctime.tv_sec, ctime.tv_sec);

		inode->i_flags |= S_IMMUTABLE;
		at.ia_valid = ATTR_MODE;
		EXPECT_EQ(change(m, "f", at), -EPERM);
		at.ia_valid = ATTR_TOUCH;
		EXPECT_EQ(change(m, "f", at), -EPERM);
		inode->i_flags &= ~S_IMMUTABLE;
	});
}

TEST(Attr, NewInodesInSetGroupIdDirectories)
{
	run_in_task([] {
		mounted m("owner");
		ASSERT_EQ(sys_mkdirat(AT_FDCWD, m.p("g"), 0777), 0);
		struct inode *dir = m.inode("g");
		dir->i_mode = S_IFDIR | 02777;
		dir->i_gid = KGIDT_INIT(500);

		ASSERT_EQ(sys_mkdirat(AT_FDCWD, m.p("w"), 0777), 0);
		m.inode("w")->i_mode = S_IFDIR | 0777;

		cred_test::become(1000, 1000);
		ASSERT_EQ(sys_mkdirat(AT_FDCWD, m.p("g/sub"), 0755), 0);
		struct inode *sub = m.inode("g/sub");
		EXPECT_EQ(sub->i_mode, S_IFDIR | 02755);
		EXPECT_EQ(__kgid_val(sub->i_gid), 500u);
		EXPECT_EQ(__kuid_val(sub->i_uid), 1000u);
		// Outside the group, a new executable file does not get to run as it.
		ASSERT_EQ(sys_mknodat(AT_FDCWD, m.p("g/prog"), S_IFREG | 02755, 0), 0);
		EXPECT_EQ(m.inode("g/prog")->i_mode, S_IFREG | 0755);
		ASSERT_EQ(sys_mknodat(AT_FDCWD, m.p("g/lock"), S_IFREG | 02644, 0), 0);
		EXPECT_EQ(m.inode("g/lock")->i_mode, S_IFREG | 02644);
		ASSERT_EQ(sys_mknodat(AT_FDCWD, m.p("w/plain"), S_IFREG | 0644, 0), 0);
		EXPECT_EQ(__kgid_val(m.inode("w/plain")->i_gid), 1000u);
		cred_test::become(0, 0);
		ASSERT_EQ(sys_mknodat(AT_FDCWD, m.p("g/rootprog"), S_IFREG | 02755, 0), 0);
		EXPECT_EQ(m.inode("g/rootprog")->i_mode, S_IFREG | 02755);
	});
}
