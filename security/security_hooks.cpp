// The wrappers: every security question of the kernel walks the implementations the
// modules registered for its hook, in registration order, and combines their answers.
// An integer hook stops at the first non-zero answer; a hook no module implements gives
// its default (0 unless the hook list says otherwise). Inode hooks skip private inodes.
#include <ombri/binfmts.h>
#include <ombri/cred.h>
#include <ombri/dcache.h>
#include <ombri/errno.h>
#include <ombri/fs.h>
#include <ombri/fsnotify.h>
#include <ombri/integrity.h>
#include <ombri/lsm_hooks.h>
#include <ombri/mman.h>
#include <ombri/rcupdate.h>
#include <ombri/sched.h>
#include <ombri/slab.h>
#include <ombri/string.h>
#include <ombri/xattr.h>
#include <uapi/ombri/mman.h>
#include <uapi/ombri/personality.h>

#include "lsm_internal.h"

// Turns a security question into a walk over one list of security_hook_heads, the state all
// wrappers share, and hands the combined answer to the caller. Plain wrappers are a single macro
// call; hand-written loops serve hooks where some other value than 0 means "no opinion" or where
// one module answers alone. For inodes, files, tasks and credentials a blob is allocated before
// the alloc hook runs and let go after the free hook, so implementations find it in place. The
// walks take no lock, so a list must not change while a wrapper can run.
#define call_void_hook(FUNC, ...) \
	do { \
		struct security_hook_list *P; \
		hlist_for_each_entry(P, &security_hook_heads.FUNC, list) \
			P->hook.FUNC(__VA_ARGS__); \
	} while (0)

// The first non-zero answer, 0 when every implementation allowed, IRC when none exists.
#define call_int_hook_irc(FUNC, IRC, ...) \
	({ \
		int RC = IRC; \
		struct security_hook_list *P; \
		hlist_for_each_entry(P, &security_hook_heads.FUNC, list) { \
			RC = P->hook.FUNC(__VA_ARGS__); \
			if (RC != 0) \
				break; \
		} \
		RC; \
	})
// FUNC names the list head, the member of the hook union and the default value at once, so the
// three must be spelled alike. The arguments are expanded inside the loop and evaluated again for
// each implementation, so they must have no side effects. An argument that mentions P or RC would
// pick up the macro's own variables.
#define call_int_hook(FUNC, ...) call_int_hook_irc(FUNC, LSM_RET_DEFAULT(FUNC), __VA_ARGS__)

namespace {

// Tells whether the object behind a dentry is exempt from the hooks. It serves operations on an
// existing name, while those that make a new name test the parent directory instead.
bool private_dentry(const struct dentry *dentry)
{
	// A negative dentry has no inode. It counts as not private, so the modules are still asked, as
	// happens for a rename onto a name that does not exist yet.
	struct inode *inode = d_backing_inode(dentry);
	return inode && IS_PRIVATE(inode);
}

// The protection a module sees as effective: a read mapping under READ_IMPLIES_EXEC also
// executes, unless its file sits on a no-exec mount.
unsigned long mmap_prot(struct file *file, unsigned long prot)
{
	// Only a mapping that is readable and not yet executable can change. With PROT_READ 1,
	// PROT_WRITE 2 and PROT_EXEC 4, prot 3 masks to 1 and goes on, while 5 masks to 5 and 2 masks
	// to 0, and both are returned as they are.
	if ((prot & (PROT_READ | PROT_EXEC)) != PROT_READ)
		return prot;
	// The personality is that of the calling task, so the answer is right only when computed in
	// the context of the task that maps.
	if (!(current->personality & READ_IMPLIES_EXEC))
		return prot;
	// An anonymous mapping has no file and so no mount that could forbid execution. The null test
	// must come first because path_noexec needs the file's path. A prot of 3 leaves here as 7.
	if (!file || !path_noexec(&file->f_path))
		return prot | PROT_EXEC;
	return prot;
}

// At most this many attributes a new inode gets from the modules, plus the terminator.
constexpr int MAX_LSM_XATTR = 2;

} // namespace

// The credential is passed in rather than taken from current, so a caller can ask about a
// credential other than the one it runs with.
int security_capable(const struct cred *cred, struct user_namespace *ns, int cap, unsigned int opts)
{
	return call_int_hook(capable, cred, ns, cap, opts);
}

int security_settime64(const struct timespec64 *ts, const struct timezone *tz)
{
	return call_int_hook(settime, ts, tz);
}

// The caller has the administrator's overcommit right unless a module says no (0 or less).
int security_vm_enough_memory_mm(struct mm_struct *mm, long pages)
{
	// Starts at 1, so with no module on the list the right is granted. The modules only choose
	// this flag; whether the pages fit is decided by __vm_enough_memory.
	int cap_sys_admin = 1;
	struct security_hook_list *hp;
	// The usual macro cannot be used because here a positive answer is the consent and 0 is a
	// refusal. Answers 1, 1 keep the flag at 1; answers 1, 0 clear it.
	hlist_for_each_entry(hp, &security_hook_heads.vm_enough_memory, list) {
		if (hp->hook.vm_enough_memory(mm, pages) <= 0) {
			cap_sys_admin = 0;
			// One refusal settles the flag, so the modules after it are not asked.
			break;
		}
	}
	// A module's refusal is not returned as an error: it only takes away the privilege, and the
	// request can still succeed under the ordinary accounting.
	return __vm_enough_memory(mm, pages, cap_sys_admin);
}

int security_bprm_check(struct ombri_binprm *bprm)
{
	return call_int_hook(bprm_check_security, bprm);
}

int security_fs_context_parse_param(struct fs_context *fc, struct fs_parameter *param)
{
	return call_int_hook(fs_context_parse_param, fc, param);
}

int security_sb_alloc(struct super_block *sb)
{
	return call_int_hook(sb_alloc_security, sb);
}

// The counterpart of security_sb_alloc. As a void hook it reaches every implementation, including
// those that keep nothing for this superblock.
void security_sb_free(struct super_block *sb)
{
	call_void_hook(sb_free_security, sb);
}

// Takes the address of the options pointer so that it can be cleared after the modules release the
// options. A second call on the same variable then does nothing.
void security_free_mnt_opts(void **mnt_opts)
{
	// With no options there is nothing to release, and the implementations are spared a null
	// argument.
	if (!*mnt_opts)
		return;
	call_void_hook(sb_free_mnt_opts, *mnt_opts);
	*mnt_opts = nullptr;
}

// Options passed that no module takes are refused; none passed is fine.
int security_sb_set_mnt_opts(struct super_block *sb, void *mnt_opts, unsigned long kern_flags,
			     unsigned long *set_kern_flags)
{
	// The fallback holds only while the list is empty, since the first implementation's answer
	// overwrites it. Options given and no module yields -EOPNOTSUPP; options given and one module
	// answering 0 yields 0.
	return call_int_hook_irc(sb_set_mnt_opts, mnt_opts ? -EOPNOTSUPP : 0, sb, mnt_opts, kern_flags,
				 set_kern_flags);
}

// mnt_opts is a double pointer because an implementation may have to create the option object on
// the first option and add to it on later ones.
int security_add_mnt_opt(const char *option, const char *val, int len, void **mnt_opts)
{
	return call_int_hook(sb_add_mnt_opt, option, val, len, mnt_opts);
}

// Sets up the security state of a new inode: first the blob, then the modules' own part in it. On
// failure everything is undone here, so the caller must not call security_inode_free for it.
int security_inode_alloc(struct inode *inode)
{
	// The blob must exist before the hook runs, because implementations keep their state in it. If
	// this step fails no module has been called, so there is nothing to undo.
	int rc = lsm_inode_alloc(inode);
	if (rc)
		return rc;
	rc = call_int_hook(inode_alloc_security, inode);
	if (rc) {
		// The walk stopped at the module that failed, yet the free hook goes to all of them. An
		// implementation of inode_free_security must therefore cope with an inode its alloc hook
		// never saw.
		security_inode_free(inode);
		// The blob waits for its grace period; the inode never had one.
		inode->i_security = nullptr;
	}
	return rc;
}

void security_inode_free(struct inode *inode)
{
	// The integrity state and the modules' state go first, while the blob is still attached and
	// readable. Queuing the blob has to be the last step.
	integrity_inode_free(inode);
	// call_rcu below writes its bookkeeping to the start of the blob, so that space must be
	// reserved for an rcu_head and hold no module data. The pointer in the inode is left set for
	// readers that are still inside their RCU section.
	call_void_hook(inode_free_security, inode);
	// Readers under RCU may still look at the blob through the inode.
	if (inode->i_security)
		call_rcu(static_cast<struct rcu_head *>(inode->i_security), lsm_inode_free_rcu);
}

// Collects the first security attributes of a new inode from the modules and hands them to the
// filesystem's initxattrs callback to be stored. fs_data is passed through to that callback
// untouched.
int security_inode_init_security(struct inode *inode, struct inode *dir, const struct qstr *qstr,
				 initxattrs initxattrs, void *fs_data)
{
	if (IS_PRIVATE(inode))
		return 0;
	// A filesystem without a callback has nowhere to store an attribute. The modules are still
	// called so they can label the inode, and the three null pointers tell them to produce no name
	// or value.
	if (!initxattrs)
		return call_int_hook(inode_init_security, inode, dir, qstr, nullptr, nullptr, nullptr);

	struct xattr new_xattrs[MAX_LSM_XATTR + 1];
	// Zeroing is what ends the array: both the callback and the loop below need a slot without a
	// value as the terminator. It also makes the cleanup correct when a module fails before
	// filling anything.
	memset(new_xattrs, 0, sizeof(new_xattrs));
	// The pointer is not advanced, so the hook fills slot 0 and the slots after it stay zero.
	struct xattr *lsm_xattr = new_xattrs;
	int ret = call_int_hook(inode_init_security, inode, dir, qstr, &lsm_xattr->name, &lsm_xattr->value,
				&lsm_xattr->value_len);
	// The callback runs only when the walk ended with 0. The array can still be empty then,
	// because a module may answer 0 without supplying a value.
	if (!ret)
		ret = initxattrs(inode, new_xattrs, fs_data);
	// Runs on success and failure alike, so initxattrs must copy a value it wants to keep. Only
	// the value is freed: it must come from the kernel allocator, while the name must be a string
	// that needs no freeing.
	for (struct xattr *xattr = new_xattrs; xattr->value; xattr++)
		kfree(xattr->value);
	// "Not supported" means that there is no label to store, which must not make the creation of
	// the file fail. This also covers a callback that answers -EOPNOTSUPP. Other errors, such as
	// -ENOMEM, go to the caller.
	return ret == -EOPNOTSUPP ? 0 : ret;
}

// The variant for callers that store the attribute themselves: name, value and length go straight
// to the caller's variables. Nothing is freed here, so a returned value is the caller's to
// release.
int security_old_inode_init_security(struct inode *inode, struct inode *dir, const struct qstr *qstr,
				     const char **name, void **value, size_t *len)
{
	// Unlike the function above this does not answer 0, because a caller that sees 0 would go on
	// to use a name and value that were never written.
	if (IS_PRIVATE(inode))
		return -EOPNOTSUPP;
	return call_int_hook(inode_init_security, inode, dir, qstr, name, value, len);
}

int security_inode_create(struct inode *dir, struct dentry *dentry, umode_t mode)
{
	// The new file has no inode yet, so the exemption can only come from the parent directory. The
	// same holds for symlink, mkdir and mknod below.
	if (IS_PRIVATE(dir))
		return 0;
	return call_int_hook(inode_create, dir, dentry, mode);
}

int security_inode_link(struct dentry *old_dentry, struct inode *dir, struct dentry *new_dentry)
{
	// The inode that gains a name already exists, so its own flag decides, not that of the
	// directory.
	if (private_dentry(old_dentry))
		return 0;
	return call_int_hook(inode_link, old_dentry, dir, new_dentry);
}

int security_inode_unlink(struct inode *dir, struct dentry *dentry)
{
	// What counts is the object being removed; a private directory flag alone does not exempt the
	// removal. security_inode_rmdir follows the same rule.
	if (private_dentry(dentry))
		return 0;
	return call_int_hook(inode_unlink, dir, dentry);
}

int security_inode_symlink(struct inode *dir, struct dentry *dentry, const char *old_name)
{
	if (IS_PRIVATE(dir))
		return 0;
	return call_int_hook(inode_symlink, dir, dentry, old_name);
}

int security_inode_mkdir(struct inode *dir, struct dentry *dentry, umode_t mode)
{
	if (IS_PRIVATE(dir))
		return 0;
	return call_int_hook(inode_mkdir, dir, dentry, mode);
}

int security_inode_rmdir(struct inode *dir, struct dentry *dentry)
{
	if (private_dentry(dentry))
		return 0;
	return call_int_hook(inode_rmdir, dir, dentry);
}

int security_inode_mknod(struct inode *dir, struct dentry *dentry, umode_t mode, unsigned long dev)
{
	if (IS_PRIVATE(dir))
		return 0;
	return call_int_hook(inode_mknod, dir, dentry, mode, (dev_t)dev);
}

// An exchange moves both entries: each move is asked about.
int security_inode_rename(struct inode *old_dir, struct dentry *old_dentry, struct inode *new_dir,
			  struct dentry *new_dentry, unsigned int flags)
{
	// One private side is enough to skip the question for the whole rename, exchange included. The
	// target may be a negative dentry, which private_dentry accepts.
	if (private_dentry(old_dentry) || private_dentry(new_dentry))
		return 0;
	if (flags & RENAME_EXCHANGE) {
		// First the reverse move, with the two pairs of arguments swapped, then the forward move
		// below. For an exchange of a/x and b/y the modules see b/y to a/x and then a/x to b/y,
		// and both must be allowed.
		int err = call_int_hook(inode_rename, new_dir, new_dentry, old_dir, old_dentry);
		if (err)
			return err;
	}
	return call_int_hook(inode_rename, old_dir, old_dentry, new_dir, new_dentry);
}

int security_inode_readlink(struct dentry *dentry)
{
	if (private_dentry(dentry))
		return 0;
	return call_int_hook(inode_readlink, dentry);
}

int security_inode_follow_link(struct dentry *dentry, struct inode *inode, bool rcu)
{
	// Tests the inode the caller resolved rather than looking it up through the dentry again, so
	// that flag and question concern the same inode. The rcu flag is passed on because an
	// implementation must not sleep during an RCU walk.
	if (IS_PRIVATE(inode))
		return 0;
	return call_int_hook(inode_follow_link, dentry, inode, rcu);
}

int security_inode_permission(struct inode *inode, int mask)
{
	if (IS_PRIVATE(inode))
		return 0;
	return call_int_hook(inode_permission, inode, mask);
}

int security_inode_setattr(struct dentry *dentry, struct iattr *attr)
{
	if (private_dentry(dentry))
		return 0;
	return call_int_hook(inode_setattr, dentry, attr);
}

int security_inode_getattr(const struct path *path)
{
	// The path is passed whole to the modules, since some decide by mount and name; only the
	// exemption is read from its dentry.
	if (private_dentry(path->dentry))
		return 0;
	return call_int_hook(inode_getattr, path);
}

// 1 is "no module decided": the capability rule decides then.
int security_inode_setxattr(struct dentry *dentry, const char *name, const void *value, size_t size, int flags)
{
	if (private_dentry(dentry))
		return 0;
	int ret = call_int_hook(inode_setxattr, dentry, name, value, size, flags);
	// Any other answer is final: with 0 or an error such as -EACCES the capability rule is not
	// consulted. Such a module must apply that rule itself if it wants it.
	if (ret == 1)
		ret = cap_inode_setxattr(dentry, name, value, size, flags);
	return ret;
}

// Reports a change that has already been made, which is why it returns nothing: an implementation
// can update its cached label but cannot refuse.
void security_inode_post_setxattr(struct dentry *dentry, const char *name, const void *value, size_t size,
				  int flags)
{
	if (private_dentry(dentry))
		return;
	call_void_hook(inode_post_setxattr, dentry, name, value, size, flags);
}

int security_inode_getxattr(struct dentry *dentry, const char *name)
{
	if (private_dentry(dentry))
		return 0;
	return call_int_hook(inode_getxattr, dentry, name);
}

int security_inode_listxattr(struct dentry *dentry)
{
	if (private_dentry(dentry))
		return 0;
	return call_int_hook(inode_listxattr, dentry);
}

int security_inode_removexattr(struct dentry *dentry, const char *name)
{
	if (private_dentry(dentry))
		return 0;
	int ret = call_int_hook(inode_removexattr, dentry, name);
	// The same convention as in security_inode_setxattr: exactly 1 hands the decision to the
	// capability rule, and the 1 itself does not reach the caller from the hook.
	if (ret == 1)
		ret = cap_inode_removexattr(dentry, name);
	return ret;
}

// The walk ends at any non-zero answer, so a positive "yes, there is something to strip" stops it
// just as an error does. No private test is made here or in security_inode_killpriv.
int security_inode_need_killpriv(struct dentry *dentry)
{
	return call_int_hook(inode_need_killpriv, dentry);
}

int security_inode_killpriv(struct dentry *dentry)
{
	return call_int_hook(inode_killpriv, dentry);
}

// The first module that knows the attribute answers.
int security_inode_getsecurity(struct inode *inode, const char *name, void **buffer, bool alloc)
{
	// A private inode gives the same answer as an attribute no module knows, so callers need no
	// separate case for it.
	if (IS_PRIVATE(inode))
		return LSM_RET_DEFAULT(inode_getsecurity);
	struct security_hook_list *hp;
	hlist_for_each_entry(hp, &security_hook_heads.inode_getsecurity, list) {
		int rc = hp->hook.inode_getsecurity(inode, name, buffer, alloc);
		// The comparison is with the default instead of 0. Any other result ends the walk, be it a
		// length or a real error, while the default sends the question on to the next module.
		if (rc != LSM_RET_DEFAULT(inode_getsecurity))
			return rc;
	}
	return LSM_RET_DEFAULT(inode_getsecurity);
}

int security_inode_setsecurity(struct inode *inode, const char *name, const void *value, size_t size, int flags)
{
	// Follows the same walk as security_inode_getsecurity, so reading and writing an attribute are
	// answered by the first module that recognises its name.
	if (IS_PRIVATE(inode))
		return LSM_RET_DEFAULT(inode_setsecurity);
	struct security_hook_list *hp;
	hlist_for_each_entry(hp, &security_hook_heads.inode_setsecurity, list) {
		int rc = hp->hook.inode_setsecurity(inode, name, value, size, flags);
		if (rc != LSM_RET_DEFAULT(inode_setsecurity))
			return rc;
	}
	return LSM_RET_DEFAULT(inode_setsecurity);
}

int security_inode_listsecurity(struct inode *inode, char *buffer, size_t buffer_size)
{
	if (IS_PRIVATE(inode))
		return 0;
	// A positive answer ends the walk as an error would, so modules later on the list are not
	// asked to add to the buffer.
	return call_int_hook(inode_listsecurity, inode, buffer, buffer_size);
}

int security_file_permission(struct file *file, int mask)
{
	int ret = call_int_hook(file_permission, file, mask);
	if (ret)
		return ret;
	// Reached only when the modules allow the access, so a refused access is not put to the
	// notification layer. That layer can still refuse, and its answer becomes the result.
	return fsnotify_perm(file, mask);
}

int security_file_alloc(struct file *file)
{
	// The blob comes first because the hook's implementations may write to it. A failure here
	// leaves no module state behind.
	int rc = lsm_file_alloc(file);
	if (rc)
		return rc;
	rc = call_int_hook(file_alloc_security, file);
	if (rc && file->f_security) {
		kmem_cache_free(lsm_file_cache, file->f_security);
		file->f_security = nullptr;
	}
	return rc;
}

// Modules release their state first, while the blob is still attached to the file, and then the
// blob goes back to its own cache. Unlike an inode's blob it is freed at once, with no grace
// period.
void security_file_free(struct file *file)
{
	call_void_hook(file_free_security, file);
	void *blob = file->f_security;
	if (blob) {
		// The pointer is cleared before the memory is returned, so the file never points to a
		// freed blob and a repeated call frees nothing twice.
		file->f_security = nullptr;
		kmem_cache_free(lsm_file_cache, blob);
	}
}

int security_mmap_file(struct file *file, unsigned long prot, unsigned long flags)
{
	// The modules get both the protection asked for and the effective one, so they can judge a
	// read mapping that will also execute. The call to mmap_prot is a macro argument and runs once
	// for each implementation, which is harmless as it changes nothing.
	return call_int_hook(mmap_file, file, prot, mmap_prot(file, prot), flags);
}

int security_file_open(struct file *file)
{
	int ret = call_int_hook(file_open, file);
	if (ret)
		return ret;
	// The order matters as in security_file_permission: modules first, then the notification
	// layer, which sees the opening as MAY_OPEN.
	return fsnotify_perm(file, MAY_OPEN);
}

int security_task_alloc(struct task_struct *task, unsigned long clone_flags)
{
	int rc = lsm_task_alloc(task);
	if (rc)
		return rc;
	rc = call_int_hook(task_alloc, task, clone_flags);
	// The free hook also reaches modules whose alloc hook did not run because the walk stopped
	// earlier. The blob is gone and task->security is null when the error is returned.
	if (rc)
		security_task_free(task);
	return rc;
}

void security_task_free(struct task_struct *task)
{
	call_void_hook(task_free, task);
	// kfree accepts null, so a task without a blob needs no test. The free hook is still called
	// for such a task, unlike in security_cred_free.
	kfree(task->security);
	task->security = nullptr;
}

// Sets up an empty credential that is not derived from another one; security_prepare_creds below
// is the variant that starts from an existing credential. gfp tells both the blob allocation and
// the modules whether they may sleep.
int security_cred_alloc_blank(struct cred *cred, gfp_t gfp)
{
	int rc = lsm_cred_alloc(cred, gfp);
	if (rc)
		return rc;
	rc = call_int_hook(cred_alloc_blank, cred, gfp);
	if (rc)
		security_cred_free(cred);
	return rc;
}

void security_cred_free(struct cred *cred)
{
	// A credential whose preparation failed early has no blob and no module state.
	if (!cred->security)
		return;
	// The hook must run before kfree because implementations reach their state through the blob.
	// Clearing the pointer afterwards turns a second call into a no-op through the test above.
	call_void_hook(cred_free, cred);
	kfree(cred->security);
	cred->security = nullptr;
}

// Gives the new credential its own blob and lets the modules fill it from the old one. On failure
// only new_ is taken apart; old is const and stays as it was.
int security_prepare_creds(struct cred *new_, const struct cred *old, gfp_t gfp)
{
	int rc = lsm_cred_alloc(new_, gfp);
	if (rc)
		return rc;
	rc = call_int_hook(cred_prepare, new_, old, gfp);
	if (rc)
		security_cred_free(new_);
	return rc;
}

// Allocates nothing and cannot report failure, so new_ must already have its blob when this is
// called.
void security_transfer_creds(struct cred *new_, const struct cred *old)
{
	call_void_hook(cred_transfer, new_, old);
}

// An implementation that does not handle the option (-ENOSYS) is passed over.
int security_task_prctl(int option, unsigned long arg2, unsigned long arg3, unsigned long arg4, unsigned long arg5)
{
	int rc = LSM_RET_DEFAULT(task_prctl);
	struct security_hook_list *hp;
	hlist_for_each_entry(hp, &security_hook_heads.task_prctl, list) {
		int thisrc = hp->hook.task_prctl(option, arg2, arg3, arg4, arg5);
		// The 0 of a module that handled the option is kept but does not end the walk, so a later
		// module can still refuse. Answers -ENOSYS, 0, -ENOSYS give 0; answers 0, -EPERM give
		// -EPERM; if all pass, the default is returned.
		if (thisrc != LSM_RET_DEFAULT(task_prctl)) {
			rc = thisrc;
			if (thisrc != 0)
				break;
		}
	}
	return rc;
}

// System V IPC objects keep no framework blob yet: the hooks only.
int security_msg_msg_alloc(struct msg_msg *msg)
{
	return call_int_hook(msg_msg_alloc_security, msg);
}

void security_msg_msg_free(struct msg_msg *msg)
{
	call_void_hook(msg_msg_free_security, msg);
}

int security_msg_queue_alloc(struct kern_ipc_perm *msq)
{
	return call_int_hook(msg_queue_alloc_security, msq);
}

void security_msg_queue_free(struct kern_ipc_perm *msq)
{
	call_void_hook(msg_queue_free_security, msq);
}

int security_shm_alloc(struct kern_ipc_perm *shp)
{
	return call_int_hook(shm_alloc_security, shp);
}

void security_shm_free(struct kern_ipc_perm *shp)
{
	call_void_hook(shm_free_security, shp);
}

int security_sem_alloc(struct kern_ipc_perm *sma)
{
	return call_int_hook(sem_alloc_security, sma);
}

void security_sem_free(struct kern_ipc_perm *sma)
{
	call_void_hook(sem_free_security, sma);
}

void security_d_instantiate(struct dentry *dentry, struct inode *inode)
{
	// A null inode means the dentry becomes negative. The modules are told about that too, so
	// implementations must accept null.
	if (inode && IS_PRIVATE(inode))
		return;
	call_void_hook(d_instantiate, dentry, inode);
}

// The named module answers alone (no name: the first module with the hook).
int security_getprocattr(struct task_struct *p, const char *lsm, char *name, char **value)
{
	struct security_hook_list *hp;
	hlist_for_each_entry(hp, &security_hook_heads.getprocattr, list) {
		// The name is compared with the one each module registered under. The null test comes
		// first, since strcmp cannot take a null name.
		if (lsm && strcmp(lsm, hp->lsm))
			continue;
		// Returned at once whatever it is, so an error from the chosen module is not covered up by
		// asking another.
		return hp->hook.getprocattr(p, name, value);
	}
	// Reached when no module has the hook or none bears the given name; the caller cannot tell
	// these two cases apart.
	return LSM_RET_DEFAULT(getprocattr);
}

// Chooses the module as security_getprocattr does, so a name that selects a module for reading
// selects the same one for writing if it implements both hooks.
int security_setprocattr(const char *lsm, const char *name, void *value, size_t size)
{
	struct security_hook_list *hp;
	hlist_for_each_entry(hp, &security_hook_heads.setprocattr, list) {
		if (lsm && strcmp(lsm, hp->lsm))
			continue;
		return hp->hook.setprocattr(name, value, size);
	}
	return LSM_RET_DEFAULT(setprocattr);
}

int security_sock_rcv_skb(struct sock *sk, struct sk_buff *skb)
{
	return call_int_hook(socket_sock_rcv_skb, sk, skb);
}

// A refusal is returned as it stands; this wrapper does not run the free hook for modules that had
// already accepted. The priority is passed on so that implementations allocate in the way the
// caller's context permits.
int security_sk_alloc(struct sock *sk, int family, gfp_t priority)
{
	return call_int_hook(sk_alloc_security, sk, family, priority);
}

void security_sk_free(struct sock *sk)
{
	call_void_hook(sk_free_security, sk);
}

// The existing socket is const and serves as the source; the modules write to newsk. No error can
// come back, so the new socket must already have its security state.
void security_sk_clone(const struct sock *sk, struct sock *newsk)
{
	call_void_hook(sk_clone_security, sk, newsk);
}

int security_bpf_map_alloc(struct bpf_map *map)
{
	return call_int_hook(bpf_map_alloc_security, map);
}

void security_bpf_map_free(struct bpf_map *map)
{
	call_void_hook(bpf_map_free_security, map);
}

int security_bpf_prog_alloc(struct bpf_prog_aux *aux)
{
	return call_int_hook(bpf_prog_alloc_security, aux);
}

void security_bpf_prog_free(struct bpf_prog_aux *aux)
{
	call_void_hook(bpf_prog_free_security, aux);
}

// The hooks without a rule of their own.

int security_binder_set_context_mgr(struct task_struct *mgr)
{
	return call_int_hook(binder_set_context_mgr, mgr);
}

int security_binder_transaction(struct task_struct *from, struct task_struct *to)
{
	return call_int_hook(binder_transaction, from, to);
}

int security_binder_transfer_binder(struct task_struct *from, struct task_struct *to)
{
	return call_int_hook(binder_transfer_binder, from, to);
}

int security_binder_transfer_file(struct task_struct *from, struct task_struct *to, struct file *file)
{
	return call_int_hook(binder_transfer_file, from, to, file);
}

int security_ptrace_access_check(struct task_struct *child, unsigned int mode)
{
	return call_int_hook(ptrace_access_check, child, mode);
}

int security_ptrace_traceme(struct task_struct *parent)
{
	return call_int_hook(ptrace_traceme, parent);
}

// The three sets are output parameters filled by the implementations, whereas security_capset
// below passes them as const input and has the modules write to new_.
int security_capget(struct task_struct *target, kernel_cap_t *effective, kernel_cap_t *inheritable, kernel_cap_t *permitted)
{
	return call_int_hook(capget, target, effective, inheritable, permitted);
}

int security_capset(struct cred *new_, const struct cred *old, const kernel_cap_t *effective, const kernel_cap_t *inheritable, const kernel_cap_t *permitted)
{
	return call_int_hook(capset, new_, old, effective, inheritable, permitted);
}

int security_quotactl(int cmds, int type, int id, struct super_block *sb)
{
	return call_int_hook(quotactl, cmds, type, id, sb);
}

int security_quota_on(struct dentry *dentry)
{
	return call_int_hook(quota_on, dentry);
}

int security_syslog(int type)
{
	return call_int_hook(syslog, type);
}

int security_bprm_set_creds(struct ombri_binprm *bprm)
{
	return call_int_hook(bprm_set_creds, bprm);
}

// Neither this nor the committed variant below returns anything, so a module that wants to stop
// the exec must do it earlier, in bprm_set_creds or bprm_check_security.
void security_bprm_committing_creds(struct ombri_binprm *bprm)
{
	call_void_hook(bprm_committing_creds, bprm);
}

void security_bprm_committed_creds(struct ombri_binprm *bprm)
{
	call_void_hook(bprm_committed_creds, bprm);
}

int security_fs_context_dup(struct fs_context *fc, struct fs_context *src_fc)
{
	return call_int_hook(fs_context_dup, fc, src_fc);
}

int security_sb_eat_lsm_opts(char *orig, void **mnt_opts)
{
	return call_int_hook(sb_eat_lsm_opts, orig, mnt_opts);
}

int security_sb_remount(struct super_block *sb, void *mnt_opts)
{
	return call_int_hook(sb_remount, sb, mnt_opts);
}

int security_sb_kern_mount(struct super_block *sb)
{
	return call_int_hook(sb_kern_mount, sb);
}

int security_sb_show_options(struct seq_file *m, struct super_block *sb)
{
	return call_int_hook(sb_show_options, m, sb);
}

int security_sb_statfs(struct dentry *dentry)
{
	return call_int_hook(sb_statfs, dentry);
}

int security_sb_mount(const char *dev_name, const struct path *path, const char *type, unsigned long flags, void *data)
{
	return call_int_hook(sb_mount, dev_name, path, type, flags, data);
}

int security_sb_umount(struct vfsmount *mnt, int flags)
{
	return call_int_hook(sb_umount, mnt, flags);
}

int security_sb_pivotroot(const struct path *old_path, const struct path *new_path)
{
	return call_int_hook(sb_pivotroot, old_path, new_path);
}

int security_sb_clone_mnt_opts(const struct super_block *oldsb, struct super_block *newsb, unsigned long kern_flags, unsigned long *set_kern_flags)
{
	return call_int_hook(sb_clone_mnt_opts, oldsb, newsb, kern_flags, set_kern_flags);
}

int security_move_mount(const struct path *from_path, const struct path *to_path)
{
	return call_int_hook(move_mount, from_path, to_path);
}

// The modules hand a label back through ctx and ctxlen. When none implements the hook nothing is
// written there, so the result must be checked before either is read.
int security_dentry_init_security(struct dentry *dentry, int mode, const struct qstr *name, void **ctx, u32 *ctxlen)
{
	return call_int_hook(dentry_init_security, dentry, mode, name, ctx, ctxlen);
}

int security_dentry_create_files_as(struct dentry *dentry, int mode, struct qstr *name, const struct cred *old, struct cred *new_)
{
	return call_int_hook(dentry_create_files_as, dentry, mode, name, old, new_);
}

int security_path_notify(const struct path *path, u64 mask, unsigned int obj_type)
{
	return call_int_hook(path_notify, path, mask, obj_type);
}

// With no implementation *secid is not written, so the caller should set it to a known value
// beforehand. With several, the last one to write wins.
void security_inode_getsecid(struct inode *inode, u32 *secid)
{
	call_void_hook(inode_getsecid, inode, secid);
}

int security_inode_copy_up(struct dentry *src, struct cred **new_)
{
	return call_int_hook(inode_copy_up, src, new_);
}

int security_inode_copy_up_xattr(const char *name)
{
	return call_int_hook(inode_copy_up_xattr, name);
}

int security_kernfs_init_security(struct kernfs_node *kn_dir, struct kernfs_node *kn)
{
	return call_int_hook(kernfs_init_security, kn_dir, kn);
}

int security_file_ioctl(struct file *file, unsigned int cmd, unsigned long arg)
{
	return call_int_hook(file_ioctl, file, cmd, arg);
}

int security_mmap_addr(unsigned long addr)
{
	return call_int_hook(mmap_addr, addr);
}

// Here the caller supplies both the requested and the effective protection, while
// security_mmap_file works the effective one out itself.
int security_file_mprotect(struct vm_area_struct *vma, unsigned long reqprot, unsigned long prot)
{
	return call_int_hook(file_mprotect, vma, reqprot, prot);
}

int security_file_lock(struct file *file, unsigned int cmd)
{
	return call_int_hook(file_lock, file, cmd);
}

int security_file_fcntl(struct file *file, unsigned int cmd, unsigned long arg)
{
	return call_int_hook(file_fcntl, file, cmd, arg);
}

// The module can record who set the owner, so that a later security_file_send_sigiotask, which
// receives the fown_struct, can judge the signal.
void security_file_set_fowner(struct file *file)
{
	call_void_hook(file_set_fowner, file);
}

int security_file_send_sigiotask(struct task_struct *tsk, struct fown_struct *fown, int sig)
{
	return call_int_hook(file_send_sigiotask, tsk, fown, sig);
}

int security_file_receive(struct file *file)
{
	return call_int_hook(file_receive, file);
}

void security_cred_getsecid(const struct cred *c, u32 *secid)
{
	call_void_hook(cred_getsecid, c, secid);
}

int security_kernel_act_as(struct cred *new_, u32 secid)
{
	return call_int_hook(kernel_act_as, new_, secid);
}

int security_kernel_create_files_as(struct cred *new_, struct inode *inode)
{
	return call_int_hook(kernel_create_files_as, new_, inode);
}

int security_kernel_load_data(int id)
{
	return call_int_hook(kernel_load_data, id);
}

int security_kernel_read_file(struct file *file, int id)
{
	return call_int_hook(kernel_read_file, file, id);
}

// Completes security_kernel_read_file: that one is asked with the file alone, this one also gets
// the content and its size, so a module can judge what was read.
int security_kernel_post_read_file(struct file *file, char *buf, loff_t size, int id)
{
	return call_int_hook(kernel_post_read_file, file, buf, size, id);
}

int security_kernel_module_request(char *kmod_name)
{
	return call_int_hook(kernel_module_request, kmod_name);
}

int security_task_fix_setuid(struct cred *new_, const struct cred *old, int flags)
{
	return call_int_hook(task_fix_setuid, new_, old, flags);
}

int security_task_setpgid(struct task_struct *p, pid_t pgid)
{
	return call_int_hook(task_setpgid, p, pgid);
}

int security_task_getpgid(struct task_struct *p)
{
	return call_int_hook(task_getpgid, p);
}

int security_task_getsid(struct task_struct *p)
{
	return call_int_hook(task_getsid, p);
}

void security_task_getsecid(struct task_struct *p, u32 *secid)
{
	call_void_hook(task_getsecid, p, secid);
}

int security_task_setnice(struct task_struct *p, int nice)
{
	return call_int_hook(task_setnice, p, nice);
}

int security_task_setioprio(struct task_struct *p, int ioprio)
{
	return call_int_hook(task_setioprio, p, ioprio);
}

int security_task_getioprio(struct task_struct *p)
{
	return call_int_hook(task_getioprio, p);
}

int security_task_prlimit(const struct cred *cred, const struct cred *tcred, unsigned int flags)
{
	return call_int_hook(task_prlimit, cred, tcred, flags);
}

int security_task_setrlimit(struct task_struct *p, unsigned int resource, struct rlimit *new_rlim)
{
	return call_int_hook(task_setrlimit, p, resource, new_rlim);
}

int security_task_setscheduler(struct task_struct *p)
{
	return call_int_hook(task_setscheduler, p);
}

int security_task_getscheduler(struct task_struct *p)
{
	return call_int_hook(task_getscheduler, p);
}

int security_task_movememory(struct task_struct *p)
{
	return call_int_hook(task_movememory, p);
}

// cred may name the credential on whose behalf the signal is sent; it is passed on unchanged, so
// implementations have to deal with whatever the caller gives.
int security_task_kill(struct task_struct *p, struct kernel_siginfo *info, int sig, const struct cred *cred)
{
	return call_int_hook(task_kill, p, info, sig, cred);
}

void security_task_to_inode(struct task_struct *p, struct inode *inode)
{
	call_void_hook(task_to_inode, p, inode);
}

int security_ipc_permission(struct kern_ipc_perm *ipcp, short flag)
{
	return call_int_hook(ipc_permission, ipcp, flag);
}

void security_ipc_getsecid(struct kern_ipc_perm *ipcp, u32 *secid)
{
	call_void_hook(ipc_getsecid, ipcp, secid);
}

int security_msg_queue_associate(struct kern_ipc_perm *perm, int msqflg)
{
	return call_int_hook(msg_queue_associate, perm, msqflg);
}

int security_msg_queue_msgctl(struct kern_ipc_perm *perm, int cmd)
{
	return call_int_hook(msg_queue_msgctl, perm, cmd);
}

int security_msg_queue_msgsnd(struct kern_ipc_perm *perm, struct msg_msg *msg, int msqflg)
{
	return call_int_hook(msg_queue_msgsnd, perm, msg, msqflg);
}

int security_msg_queue_msgrcv(struct kern_ipc_perm *perm, struct msg_msg *msg, struct task_struct *target, long type, int mode)
{
	return call_int_hook(msg_queue_msgrcv, perm, msg, target, type, mode);
}

int security_shm_associate(struct kern_ipc_perm *perm, int shmflg)
{
	return call_int_hook(shm_associate, perm, shmflg);
}

int security_shm_shmctl(struct kern_ipc_perm *perm, int cmd)
{
	return call_int_hook(shm_shmctl, perm, cmd);
}

int security_shm_shmat(struct kern_ipc_perm *perm, char __user *shmaddr, int shmflg)
{
	return call_int_hook(shm_shmat, perm, shmaddr, shmflg);
}

int security_sem_associate(struct kern_ipc_perm *perm, int semflg)
{
	return call_int_hook(sem_associate, perm, semflg);
}

int security_sem_semctl(struct kern_ipc_perm *perm, int cmd)
{
	return call_int_hook(sem_semctl, perm, cmd);
}

int security_sem_semop(struct kern_ipc_perm *perm, struct sembuf *sops, unsigned nsops, int alter)
{
	return call_int_hook(sem_semop, perm, sops, nsops, alter);
}

int security_netlink_send(struct sock *sk, struct sk_buff *skb)
{
	return call_int_hook(netlink_send, sk, skb);
}

// The macro tests for non-zero, not for negative, so a positive "yes" from one module ends the
// walk and is returned.
int security_ismaclabel(const char *name)
{
	return call_int_hook(ismaclabel, name);
}

int security_secid_to_secctx(u32 secid, char **secdata, u32 *seclen)
{
	return call_int_hook(secid_to_secctx, secid, secdata, seclen);
}

int security_secctx_to_secid(const char *secdata, u32 seclen, u32 *secid)
{
	return call_int_hook(secctx_to_secid, secdata, seclen, secid);
}

// Gives back a string obtained from security_secid_to_secctx. Every implementation of the hook
// sees it, not only the one that made it.
void security_release_secctx(char *secdata, u32 seclen)
{
	call_void_hook(release_secctx, secdata, seclen);
}

void security_inode_invalidate_secctx(struct inode *inode)
{
	call_void_hook(inode_invalidate_secctx, inode);
}

int security_inode_notifysecctx(struct inode *inode, void *ctx, u32 ctxlen)
{
	return call_int_hook(inode_notifysecctx, inode, ctx, ctxlen);
}

int security_inode_setsecctx(struct dentry *dentry, void *ctx, u32 ctxlen)
{
	return call_int_hook(inode_setsecctx, dentry, ctx, ctxlen);
}

int security_inode_getsecctx(struct inode *inode, void **ctx, u32 *ctxlen)
{
	return call_int_hook(inode_getsecctx, inode, ctx, ctxlen);
}

int security_unix_stream_connect(struct sock *sock, struct sock *other, struct sock *newsk)
{
	return call_int_hook(unix_stream_connect, sock, other, newsk);
}

int security_unix_may_send(struct socket *sock, struct socket *other)
{
	return call_int_hook(unix_may_send, sock, other);
}

int security_socket_create(int family, int type, int protocol, int kern)
{
	return call_int_hook(socket_create, family, type, protocol, kern);
}

int security_socket_post_create(struct socket *sock, int family, int type, int protocol, int kern)
{
	return call_int_hook(socket_post_create, sock, family, type, protocol, kern);
}

int security_socket_socketpair(struct socket *socka, struct socket *sockb)
{
	return call_int_hook(socket_socketpair, socka, sockb);
}

int security_socket_bind(struct socket *sock, struct sockaddr *address, int addrlen)
{
	return call_int_hook(socket_bind, sock, address, addrlen);
}

int security_socket_connect(struct socket *sock, struct sockaddr *address, int addrlen)
{
	return call_int_hook(socket_connect, sock, address, addrlen);
}

int security_socket_listen(struct socket *sock, int backlog)
{
	return call_int_hook(socket_listen, sock, backlog);
}

int security_socket_accept(struct socket *sock, struct socket *newsock)
{
	return call_int_hook(socket_accept, sock, newsock);
}

int security_socket_sendmsg(struct socket *sock, struct msghdr *msg, int size)
{
	return call_int_hook(socket_sendmsg, sock, msg, size);
}

int security_socket_recvmsg(struct socket *sock, struct msghdr *msg, int size, int flags)
{
	return call_int_hook(socket_recvmsg, sock, msg, size, flags);
}

int security_socket_getsockname(struct socket *sock)
{
	return call_int_hook(socket_getsockname, sock);
}

int security_socket_getpeername(struct socket *sock)
{
	return call_int_hook(socket_getpeername, sock);
}

int security_socket_getsockopt(struct socket *sock, int level, int optname)
{
	return call_int_hook(socket_getsockopt, sock, level, optname);
}

int security_socket_setsockopt(struct socket *sock, int level, int optname)
{
	return call_int_hook(socket_setsockopt, sock, level, optname);
}

int security_socket_shutdown(struct socket *sock, int how)
{
	return call_int_hook(socket_shutdown, sock, how);
}

int security_socket_getpeersec_stream(struct socket *sock, char __user *optval, int __user *optlen, unsigned len)
{
	return call_int_hook(socket_getpeersec_stream, sock, optval, optlen, len);
}

int security_socket_getpeersec_dgram(struct socket *sock, struct sk_buff *skb, u32 *secid)
{
	return call_int_hook(socket_getpeersec_dgram, sock, skb, secid);
}

// Nothing is written to *secid when no module implements the hook, so a default belongs in the
// caller's variable before the call.
void security_sk_getsecid(struct sock *sk, u32 *secid)
{
	call_void_hook(sk_getsecid, sk, secid);
}

void security_sock_graft(struct sock *sk, struct socket *parent)
{
	call_void_hook(sock_graft, sk, parent);
}

int security_inet_conn_request(struct sock *sk, struct sk_buff *skb, struct request_sock *req)
{
	return call_int_hook(inet_conn_request, sk, skb, req);
}

void security_inet_csk_clone(struct sock *newsk, const struct request_sock *req)
{
	call_void_hook(inet_csk_clone, newsk, req);
}

void security_inet_conn_established(struct sock *sk, struct sk_buff *skb)
{
	call_void_hook(inet_conn_established, sk, skb);
}

int security_secmark_relabel_packet(u32 secid)
{
	return call_int_hook(secmark_relabel_packet, secid);
}

// The hook takes no arguments: the variadic part of the macro is empty and the implementations are
// called with empty parentheses. Increments and decrements must be balanced by the callers, as no
// count is kept here.
void security_secmark_refcount_inc(void)
{
	call_void_hook(secmark_refcount_inc);
}

void security_secmark_refcount_dec(void)
{
	call_void_hook(secmark_refcount_dec);
}

void security_req_classify_flow(const struct request_sock *req, struct flowi *fl)
{
	call_void_hook(req_classify_flow, req, fl);
}

// The modules store their state through the double pointer. The caller keeps that pointer and
// passes it by value to the attach, open and free wrappers below.
int security_tun_dev_alloc_security(void **security)
{
	return call_int_hook(tun_dev_alloc_security, security);
}

void security_tun_dev_free_security(void *security)
{
	call_void_hook(tun_dev_free_security, security);
}

int security_tun_dev_create(void)
{
	return call_int_hook(tun_dev_create);
}

int security_tun_dev_attach_queue(void *security)
{
	return call_int_hook(tun_dev_attach_queue, security);
}

int security_tun_dev_attach(struct sock *sk, void *security)
{
	return call_int_hook(tun_dev_attach, sk, security);
}

int security_tun_dev_open(void *security)
{
	return call_int_hook(tun_dev_open, security);
}

int security_sctp_assoc_request(struct sctp_endpoint *ep, struct sk_buff *skb)
{
	return call_int_hook(sctp_assoc_request, ep, skb);
}

int security_sctp_bind_connect(struct sock *sk, int optname, struct sockaddr *address, int addrlen)
{
	return call_int_hook(sctp_bind_connect, sk, optname, address, addrlen);
}

void security_sctp_sk_clone(struct sctp_endpoint *ep, struct sock *sk, struct sock *newsk)
{
	call_void_hook(sctp_sk_clone, ep, sk, newsk);
}

int security_key_alloc(struct key *key, const struct cred *cred, unsigned long flags)
{
	return call_int_hook(key_alloc, key, cred, flags);
}

void security_key_free(struct key *key)
{
	call_void_hook(key_free, key);
}

int security_key_permission(key_ref_t key_ref, const struct cred *cred, unsigned perm)
{
	return call_int_hook(key_permission, key_ref, cred, perm);
}

int security_key_getsecurity(struct key *key, char **buffer)
{
	return call_int_hook(key_getsecurity, key, buffer);
}

// lsmrule receives the module's compiled form of the rule. It is later passed to
// security_audit_rule_match and must finally go to security_audit_rule_free.
int security_audit_rule_init(u32 field, u32 op, char *rulestr, void **lsmrule)
{
	return call_int_hook(audit_rule_init, field, op, rulestr, lsmrule);
}

int security_audit_rule_known(struct audit_krule *krule)
{
	return call_int_hook(audit_rule_known, krule);
}

// As the walk stops at any non-zero answer, a positive match and an error both end it; 0 after the
// whole list means that no implementation matched.
int security_audit_rule_match(u32 secid, u32 field, u32 op, void *lsmrule)
{
	return call_int_hook(audit_rule_match, secid, field, op, lsmrule);
}

void security_audit_rule_free(void *lsmrule)
{
	call_void_hook(audit_rule_free, lsmrule);
}

int security_bpf(int cmd, union bpf_attr *attr, unsigned int size)
{
	return call_int_hook(bpf, cmd, attr, size);
}

int security_bpf_map(struct bpf_map *map, fmode_t fmode)
{
	return call_int_hook(bpf_map, map, fmode);
}

int security_bpf_prog(struct bpf_prog *prog)
{
	return call_int_hook(bpf_prog, prog);
}

// The answer applies to the named reason alone: 0 lets the operation go on, and the first non-zero
// answer becomes the error the caller reports.
int security_locked_down(enum lockdown_reason what)
{
	return call_int_hook(locked_down, what);
}

int security_perf_event_open(struct perf_event_attr *attr, int type)
{
	return call_int_hook(perf_event_open, attr, type);
}

// Its partner is security_perf_event_free. The read and write wrappers after it ask anew for each
// use, so permission to open an event does not settle those questions.
int security_perf_event_alloc(struct perf_event *event)
{
	return call_int_hook(perf_event_alloc, event);
}

void security_perf_event_free(struct perf_event *event)
{
	call_void_hook(perf_event_free, event);
}

int security_perf_event_read(struct perf_event *event)
{
	return call_int_hook(perf_event_read, event);
}

int security_perf_event_write(struct perf_event *event)
{
	return call_int_hook(perf_event_write, event);
}

