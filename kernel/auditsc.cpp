// The per-task audit context: what one system call did (its number, arguments, result, the
// names it resolved and the facts collected on the way), the exit and inode rules that
// decide whether it is recorded, the event's records, and the task's login identity.
#define pr_fmt(fmt) "audit: " fmt

#include "audit_internal.h"

#include "../arch/arm64/include/asm/boot.h"
#include <asm/ptrace.h>
#include <asm/thread_info.h>
#include <ombri/atomic.h>
#include <ombri/binfmts.h>
#include <ombri/signal.h>
#include <ombri/cred.h>
#include <ombri/fs.h>
#include <ombri/fs_struct.h>
#include <ombri/kdev_t.h>
#include <ombri/kernel.h>
#include <ombri/file.h>
#include <ombri/mm_struct.h>
#include <ombri/namei.h>
#include <ombri/path.h>
#include <ombri/pid.h>
#include <ombri/printk.h>
#include <ombri/ptrace.h>
#include <ombri/sched.h>
#include <ombri/security.h>
#include <ombri/slab.h>
#include <ombri/string.h>
#include <ombri/task.h>
#include <ombri/timekeeping.h>
#include <ombri/tty.h>
#include <ombri/uaccess.h>
#include <ombri/capability.h>
#include <uapi/ombri/audit.h>

namespace {

// Names up to this count live inside the context itself. The sixth and later ones of a call are
// allocated one by one in audit_alloc_name.
constexpr int AUDIT_NAMES = 5;
constexpr size_t MAX_PROCTITLE_AUDIT_LEN = 128;
// The third value of return_valid, beside 0 (failed) and 1 (succeeded): the call has no result.
// Rule fields on exit and success do not match then, and the record leaves both values out.
constexpr int AUDITSC_INVALID = 2;
constexpr int AUDIT_AUX_PIDS = 16;
constexpr int AUDIT_TREE_REFS = 31;

} // namespace

// The chunks of the directory trees the call touched, in blocks.
struct audit_tree_refs {
	struct audit_tree_refs *next;
	int count;
	struct audit_chunk *c[AUDIT_TREE_REFS];
};

// One object the call touched: the name it was reached by, if there was one, and a copy of the
// inode's attributes. An entry can begin with a name alone and get its inode later, or come from
// an open file and have no name at all.
struct audit_names {
	struct list_head list;
	struct filename *name;
	// How much of the name is logged. AUDIT_NAME_FULL means the whole string, 0 means that the
	// directory is the working directory, and another value is the length of the directory part.
	int name_len;
	// Keeps the entry out of the PATH records. Inode rules still look at it.
	bool hidden;
	// Set for entries from the heap. The preallocated ones are part of the context and must not be
	// passed to kfree.
	bool should_free;
	unsigned char type;
	// AUDIT_INO_UNSET until an inode has been copied in. The fields from dev to osid mean nothing
	// before that, so users of them test this first.
	unsigned long ino;
	dev_t dev;
	umode_t mode;
	kuid_t uid;
	kgid_t gid;
	dev_t rdev;
	u32 osid;
};

// A target of a signal the call sent.
struct audit_target {
	pid_t pid;
	kuid_t auid, uid;
	unsigned int sessionid;
	u32 sid;
	char comm[TASK_COMM_LEN];
};

// The targets after the first, in blocks.
struct audit_aux_pids {
	struct audit_aux_pids *next;
	int count;
	struct audit_target target[AUDIT_AUX_PIDS];
};

// Lives as long as its task and is refilled for each call. Entry stamps it, the hooks add facts
// while in_syscall is set, and exit filters, logs and resets it. The hooks reach it through
// current, so the task itself does the filling and no lock guards the fields.
struct audit_context {
	// No rules were loaded when the call began. Filtering and logging at exit are skipped for the
	// whole call, even if a rule is added meanwhile.
	bool dummy;
	bool in_syscall;
	// state is the verdict of the task rules and stays for the life of the context. current_state
	// starts as a copy of it at entry and is what the exit and inode rules change for a single
	// call.
	enum audit_state state, current_state;
	// Priority of the rule that decided so far; a rule must exceed it to change the verdict. It is
	// the largest possible value for a context in the record state, so no later rule can override
	// that.
	u64 prio;
	u32 arch;
	int major;
	unsigned long argv[4];
	int return_valid;
	long return_code;
	struct timespec64 ctime;
	// Serial of the event, 0 until the first record asks for one.
	unsigned int serial;
	struct list_head names_list;
	struct audit_names preallocated_names[AUDIT_NAMES];
	// Counts preallocated and heap entries alike. It is also the index of the next free
	// preallocated slot, so it must go back to 0 only when the list is emptied.
	int name_count;
	// Working directory at the first relative name of the call, held with a reference. A null
	// dentry means none was taken.
	struct path pwd;
	struct audit_tree_refs *trees;
	struct list_head killed_trees; // trees whose root went during the call
	// Owned copy of the key of the rule that matched, freed before another replaces it.
	char *filterkey;
	// Parent's process id, read when a rule first asks for it; 0 means not read yet.
	pid_t ppid;
	// Record type of the extra facts, and the tag that says which member of the union below is
	// valid. A later hook in the same call replaces both, so one such record at most is written
	// per call.
	int type;
	union {
		struct {
			int nargs;
			unsigned long args[6];
		} socketcall;
		struct {
			int fd;
			int flags;
		} mmap;
		struct {
			int argc;
		} execve;
	};
	// Descriptor pair of the call; -1 in the first one means there is none.
	int fds[2];
	struct audit_target target;
	bool has_target; // the call sent a signal
	struct audit_aux_pids *aux_pids;
	// Start of the command line as bytes with a length. It has no terminating NUL and may hold
	// NULs between the arguments, so it cannot be treated as a C string.
	struct {
		char *value;
		int len;
	} proctitle;
};

namespace {

u32 audit_syscall_arch(void) { return is_compat_task() ? AUDIT_ARCH_ARM : AUDIT_ARCH_AARCH64; }

// Last session number handed out. It starts at 0, so the first login gets session 1.
atomic_t session_id = ATOMIC_INIT(0);

// Tells whether the rule's bitmap covers a system call number. The range check comes first because
// the number is under the caller's control: -1 converts to a huge unsigned value and is refused
// here instead of indexing past the mask.
bool audit_in_mask(const struct audit_krule *rule, unsigned long val)
{
	if (val >= AUDIT_BITMASK_SIZE * 32UL)
		return false;
	return rule->mask[AUDIT_WORD(val)] & AUDIT_BIT(val);
}

// The parent can change while it is read, for example when it exits and the child is reparented,
// so the pointer is followed inside an RCU read section and just the number leaves it.
pid_t audit_ppid(struct task_struct *tsk)
{
	rcu_read_lock();
	pid_t p = task_tgid_nr(rcu_dereference(tsk->real_parent));
	rcu_read_unlock();
	return p;
}

// Compares an id of the task with the owner of an object. Given a name, that entry alone decides,
// which is how an inode rule is tied to one inode; otherwise one matching entry among the call's
// names is enough. Without either the result is 0.
int audit_compare_uid_names(kuid_t uid, struct audit_names *name, struct audit_field *f, struct audit_context *ctx)
{
	if (name)
		return audit_uid_comparator(uid, f->op, name->uid);
	if (ctx) {
		struct audit_names *n;
		list_for_each_entry(n, &ctx->names_list, list) {
			if (audit_uid_comparator(uid, f->op, n->uid))
				return 1;
		}
	}
	return 0;
}

int audit_compare_gid_names(kgid_t gid, struct audit_names *name, struct audit_field *f, struct audit_context *ctx)
{
	if (name)
		return audit_gid_comparator(gid, f->op, name->gid);
	if (ctx) {
		struct audit_names *n;
		list_for_each_entry(n, &ctx->names_list, list) {
			if (audit_gid_comparator(gid, f->op, n->gid))
				return 1;
		}
	}
	return 0;
}

// Evaluates a field that compares two ids with each other instead of with a constant. Values 1 to
// 9 set an id of the task against the owner or group of the files; 10 to 25 set two ids of the
// task against each other. The task's id, or the first one named, is the left operand, which
// matters for operators such as less-than. An unknown value warns and does not match.
int audit_field_compare(struct task_struct *tsk, const struct cred *cred, struct audit_field *f,
			struct audit_context *ctx, struct audit_names *name)
{
	kuid_t auid = audit_get_loginuid(tsk);
	switch (f->val) {
	case 1: return audit_compare_uid_names(cred->uid, name, f, ctx);
	case 2: return audit_compare_gid_names(cred->gid, name, f, ctx);
	case 3: return audit_compare_uid_names(cred->euid, name, f, ctx);
	case 4: return audit_compare_gid_names(cred->egid, name, f, ctx);
	case 5: return audit_compare_uid_names(auid, name, f, ctx);
	case 6: return audit_compare_uid_names(cred->suid, name, f, ctx);
	case 7: return audit_compare_gid_names(cred->sgid, name, f, ctx);
	case 8: return audit_compare_uid_names(cred->fsuid, name, f, ctx);
	case 9: return audit_compare_gid_names(cred->fsgid, name, f, ctx);
	case 10: return audit_uid_comparator(cred->uid, f->op, auid);
	case 11: return audit_uid_comparator(cred->uid, f->op, cred->euid);
	case 12: return audit_uid_comparator(cred->uid, f->op, cred->fsuid);
	case 13: return audit_uid_comparator(cred->uid, f->op, cred->suid);
	case 14: return audit_uid_comparator(auid, f->op, cred->fsuid);
	case 15: return audit_uid_comparator(auid, f->op, cred->suid);
	case 16: return audit_uid_comparator(auid, f->op, cred->euid);
	case 17: return audit_uid_comparator(cred->euid, f->op, cred->suid);
	case 18: return audit_uid_comparator(cred->euid, f->op, cred->fsuid);
	case 19: return audit_uid_comparator(cred->suid, f->op, cred->fsuid);
	case 20: return audit_gid_comparator(cred->gid, f->op, cred->egid);
	case 21: return audit_gid_comparator(cred->gid, f->op, cred->fsgid);
	case 22: return audit_gid_comparator(cred->gid, f->op, cred->sgid);
	case 23: return audit_gid_comparator(cred->egid, f->op, cred->fsgid);
	case 24: return audit_gid_comparator(cred->egid, f->op, cred->sgid);
	case 25: return audit_gid_comparator(cred->sgid, f->op, cred->fsgid);
	default:
		WARN(1, "Missing AUDIT_COMPARE define.  Report as a bug\n");
		return 0;
	}
}

// The permission classes a call falls in, from the architecture's registered classes.
bool audit_match_tree_refs(const struct audit_context *ctx, const struct audit_tree *tree)
{
	if (!tree)
		return false;
	for (const struct audit_tree_refs *p = ctx->trees; p; p = p->next)
		for (int i = 0; i < p->count; i++)
			if (audit_tree_match(p->c[i], tree))
				return true;
	return false;
}

// Matches if the call belongs to at least one of the requested classes. A 32-bit call is looked up
// in the 32-bit classes, because the same number stands for different calls in the two tables.
int audit_match_perm(struct audit_context *ctx, u32 mask)
{
	if (!ctx)
		return 0;
	bool compat = ctx->arch == AUDIT_ARCH_ARM;
	unsigned int n = (unsigned int)ctx->major;
	if ((mask & AUDIT_PERM_WRITE) &&
	    audit_class_has_syscall(compat ? AUDIT_CLASS_WRITE_32 : AUDIT_CLASS_WRITE, n))
		return 1;
	if ((mask & AUDIT_PERM_READ) && audit_class_has_syscall(compat ? AUDIT_CLASS_READ_32 : AUDIT_CLASS_READ, n))
		return 1;
	if ((mask & AUDIT_PERM_ATTR) &&
	    audit_class_has_syscall(compat ? AUDIT_CLASS_CHATTR_32 : AUDIT_CLASS_CHATTR, n))
		return 1;
	return 0;
}

// Compares just the type bits of the mode, so the permissions play no part: a directory with mode
// 040755 reduces to 040000 and equals a rule value of 040000. Entries without an inode are passed
// over.
int audit_match_filetype(struct audit_context *ctx, int val)
{
	if (!ctx)
		return 0;
	umode_t mode = (umode_t)val;
	struct audit_names *n;
	list_for_each_entry(n, &ctx->names_list, list) {
		if (n->ino != AUDIT_INO_UNSET && (n->mode & S_IFMT) == mode)
			return 1;
	}
	return 0;
}

} // namespace

// Tests one rule against a task and, if given, its call. The fields are joined by AND: the first
// that fails ends the test with 0, and a field type without a case below fails too. A context is
// null for task rules, so fields that need the call then stay at 0. On a match the verdict goes to
// *state and 1 is returned; otherwise *state is left untouched, and callers read it only after a
// 1.
extern "C" int audit_filter_rules(struct task_struct *tsk, struct audit_krule *rule, struct audit_context *ctx,
				  void *name_arg, enum audit_state *state, bool task_creation)
{
	auto *name = static_cast<struct audit_names *>(name_arg);
	// A task may read its own credentials, and a task being created has no one else changing them.
	// In other cases the caller must be in an RCU read section.
	const struct cred *cred = rcu_dereference_check(tsk->cred, tsk == current || task_creation);
	for (u32 i = 0; i < rule->field_count; i++) {
		struct audit_field *f = &rule->fields[i];
		int result = 0;
		switch (f->type) {
		case AUDIT_PID:
			result = audit_comparator((u32)task_tgid_nr(tsk), f->op, f->val);
			break;
		case AUDIT_PPID:
			if (ctx) {
				// Cached for the call, so several rules on the parent cost one lookup and see the
				// same value.
				if (!ctx->ppid)
					ctx->ppid = audit_ppid(tsk);
				result = audit_comparator((u32)ctx->ppid, f->op, f->val);
			}
			break;
		case AUDIT_UID:
			result = audit_uid_comparator(cred->uid, f->op, f->uid);
			break;
		case AUDIT_EUID:
			result = audit_uid_comparator(cred->euid, f->op, f->uid);
			break;
		case AUDIT_SUID:
			result = audit_uid_comparator(cred->suid, f->op, f->uid);
			break;
		case AUDIT_FSUID:
			result = audit_uid_comparator(cred->fsuid, f->op, f->uid);
			break;
		case AUDIT_GID:
			result = audit_gid_comparator(cred->gid, f->op, f->gid);
			break;
		case AUDIT_EGID:
			result = audit_gid_comparator(cred->egid, f->op, f->gid);
			break;
		case AUDIT_SGID:
			result = audit_gid_comparator(cred->sgid, f->op, f->gid);
			break;
		case AUDIT_FSGID:
			result = audit_gid_comparator(cred->fsgid, f->op, f->gid);
			break;
		case AUDIT_SESSIONID:
			result = audit_comparator(audit_get_sessionid(tsk), f->op, f->val);
			break;
		case AUDIT_PERS:
			result = audit_comparator(tsk->personality, f->op, f->val);
			break;
		case AUDIT_ARCH:
			if (ctx)
				result = audit_comparator(ctx->arch, f->op, f->val);
			break;
		case AUDIT_EXIT:
			// The result is cut to 32 bits like the rule's value, so a return of -2 is compared as
			// 0xFFFFFFFE.
			if (ctx && ctx->return_valid != AUDITSC_INVALID)
				result = audit_comparator((u32)ctx->return_code, f->op, f->val);
			break;
		case AUDIT_SUCCESS:
			if (ctx && ctx->return_valid != AUDITSC_INVALID) {
				// A nonzero rule value counts as 1, so the comparison with return_valid is between
				// 0 and 1.
				if (f->val)
					result = audit_comparator(ctx->return_valid, f->op, 1);
				else
					result = audit_comparator(ctx->return_valid, f->op, 0);
			}
			break;
		case AUDIT_DIR:
			if (ctx)
				result = audit_match_tree_refs(ctx, rule->tree);
			break;
		case AUDIT_EXE:
			result = audit_task_exe_matches(tsk, rule->exe);
			if (f->op == Audit_not_equal)
				result = !result;
			break;
		case AUDIT_DEVMAJOR:
		case AUDIT_DEVMINOR:
		case AUDIT_INODE:
		case AUDIT_OBJ_UID:
		case AUDIT_OBJ_GID:
		case AUDIT_WATCH: {
			// Evaluates the field for one entry. Entries without an inode fail whatever the
			// operator is, so a not-equal test is not met by a name that was never resolved.
			auto test = [&](struct audit_names *n) {
				if (n->ino == AUDIT_INO_UNSET)
					return 0;
				switch (f->type) {
				case AUDIT_WATCH:
					return audit_watch_compare(rule->watch, n->ino, n->dev);
				case AUDIT_DEVMAJOR:
					return audit_comparator(MAJOR(n->dev), f->op, f->val);
				case AUDIT_DEVMINOR:
					return audit_comparator(MINOR(n->dev), f->op, f->val);
				case AUDIT_INODE:
					// The low 32 bits are compared, the same part of the number that
					// audit_filter_inodes uses to pick the hash chain.
					return audit_comparator((u32)n->ino, f->op, f->val);
				case AUDIT_OBJ_UID:
					return audit_uid_comparator(n->uid, f->op, f->uid);
				default:
					return audit_gid_comparator(n->gid, f->op, f->gid);
				}
			};
			if (name) {
				result = test(name);
			} else if (ctx) {
				struct audit_names *n;
				list_for_each_entry(n, &ctx->names_list, list) {
					if (test(n)) {
						result = 1;
						break;
					}
				}
			}
			break;
		}
		case AUDIT_LOGINUID:
			result = audit_uid_comparator(audit_get_loginuid(tsk), f->op, f->uid);
			break;
		case AUDIT_LOGINUID_SET:
			result = audit_comparator(uid_valid(audit_get_loginuid(tsk)), f->op, f->val);
			break;
		case AUDIT_SUBJ_USER:
		case AUDIT_SUBJ_ROLE:
		case AUDIT_SUBJ_TYPE:
		case AUDIT_SUBJ_SEN:
		case AUDIT_SUBJ_CLR:
			// Without a compiled security rule the field fails, and with it the whole rule.
			if (f->lsm_rule) {
				u32 sid = 0;
				security_task_getsecid(tsk, &sid);
				result = security_audit_rule_match(sid, f->type, f->op, f->lsm_rule);
			}
			break;
		case AUDIT_OBJ_USER:
		case AUDIT_OBJ_ROLE:
		case AUDIT_OBJ_TYPE:
		case AUDIT_OBJ_LEV_LOW:
		case AUDIT_OBJ_LEV_HIGH:
			if (f->lsm_rule) {
				if (name) {
					result = security_audit_rule_match(name->osid, f->type, f->op, f->lsm_rule);
				} else if (ctx) {
					struct audit_names *n;
					list_for_each_entry(n, &ctx->names_list, list) {
						if (security_audit_rule_match(n->osid, f->type, f->op, f->lsm_rule)) {
							result = 1;
							break;
						}
					}
				}
			}
			break;
		case AUDIT_ARG0:
		case AUDIT_ARG1:
		case AUDIT_ARG2:
		case AUDIT_ARG3:
			if (ctx)
				result = audit_comparator((u32)ctx->argv[f->type - AUDIT_ARG0], f->op, f->val);
			break;
		case AUDIT_FILTERKEY:
			// The key is a label for the record, not a condition.
			result = 1;
			break;
		case AUDIT_PERM:
			result = audit_match_perm(ctx, f->val);
			if (f->op == Audit_not_equal)
				result = !result;
			break;
		case AUDIT_FILETYPE:
			result = audit_match_filetype(ctx, (int)f->val);
			if (f->op == Audit_not_equal)
				result = !result;
			break;
		case AUDIT_FIELD_COMPARE:
			result = audit_field_compare(tsk, cred, f, ctx, name);
			break;
		}
		if (!result)
			return 0;
	}
	// The rule matches, but it counts only above the priority already reached. If an exit rule of
	// priority 5 has matched, an inode rule of priority 3 is refused here while one of priority 7
	// takes over both verdict and key. Task rules have no context and skip this.
	if (ctx) {
		if (rule->prio <= ctx->prio)
			return 0;
		if (rule->filterkey) {
			kfree(ctx->filterkey);
			// The callers hold the RCU read lock, so the allocation must not sleep. If it fails
			// the rule still decides, and the record goes out without a key.
			ctx->filterkey = kstrdup(rule->filterkey, GFP_ATOMIC);
		}
		ctx->prio = rule->prio;
	}
	*state = rule->action == AUDIT_NEVER ? AUDIT_STATE_DISABLED : AUDIT_STATE_RECORD;
	return 1;
}

namespace {

// Gives a new task its standing verdict: the first matching task rule decides, and with no match
// the state is to build a context and let the exit rules choose. The key is copied just for the
// record verdict; the caller owns the copy, which must be made before the RCU section ends and the
// rule can go away.
enum audit_state audit_filter_task(struct task_struct *tsk, char **key)
{
	enum audit_state state = AUDIT_STATE_BUILD;
	rcu_read_lock();
	struct audit_entry *e;
	list_for_each_entry_rcu(e, &audit_filter_list[AUDIT_FILTER_TASK], list) {
		if (audit_filter_rules(tsk, &e->rule, nullptr, nullptr, &state, true)) {
			if (state == AUDIT_STATE_RECORD && e->rule.filterkey)
				*key = kstrdup(e->rule.filterkey, GFP_ATOMIC);
			break;
		}
	}
	rcu_read_unlock();
	return state;
}

// Runs the exit rules over the finished call and stops at the first that matches and has the
// priority. With no match current_state keeps the value it got at entry.
void audit_filter_syscall(struct task_struct *tsk, struct audit_context *ctx)
{
	enum audit_state state;
	rcu_read_lock();
	struct audit_entry *e;
	list_for_each_entry_rcu(e, &audit_filter_list[AUDIT_FILTER_EXIT], list) {
		if (audit_in_mask(&e->rule, (unsigned long)ctx->major) &&
		    audit_filter_rules(tsk, &e->rule, ctx, nullptr, &state, false)) {
			ctx->current_state = state;
			break;
		}
	}
	rcu_read_unlock();
}

} // namespace

// Runs the rules bound to particular inodes. Instead of trying every rule on every name, it looks
// in the hash chain of each inode the call touched. It follows audit_filter_syscall, so a match
// here must beat the priority that one left in the context. The first match ends the search.
extern "C" void audit_filter_inodes(struct task_struct *tsk, struct audit_context *ctx)
{
	if (!ctx || ctx->dummy)
		return;
	rcu_read_lock();
	struct audit_names *n;
	list_for_each_entry(n, &ctx->names_list, list) {
		if (n->ino == AUDIT_INO_UNSET)
			continue;
		struct list_head *list = &audit_inode_hash[audit_hash_ino((u32)n->ino)];
		struct audit_entry *e;
		list_for_each_entry_rcu(e, list, list) {
			enum audit_state state;
			if (audit_in_mask(&e->rule, (unsigned long)ctx->major) &&
			    audit_filter_rules(tsk, &e->rule, ctx, n, &state, false)) {
				ctx->current_state = state;
				rcu_read_unlock();
				return;
			}
		}
	}
	rcu_read_unlock();
}

namespace {

// Drops the references the entries hold on their names, frees the heap entries and releases the
// working directory. The count returns to 0 so that the preallocated slots are used again by the
// next call.
void audit_free_names(struct audit_context *ctx)
{
	struct audit_names *n, *next;
	// The safe form of the loop is needed because the entry may be freed in its body.
	list_for_each_entry_safe(n, next, &ctx->names_list, list) {
		list_del(&n->list);
		if (n->name)
			putname(n->name);
		if (n->should_free)
			kfree(n);
	}
	ctx->name_count = 0;
	path_put(&ctx->pwd);
	ctx->pwd.mnt = nullptr;
	ctx->pwd.dentry = nullptr;
}

// Appends an empty entry, from the preallocated slots while they last. Returns null when memory
// runs out, and the object then goes unrecorded while the call itself carries on.
struct audit_names *audit_alloc_name(struct audit_context *ctx, unsigned char type)
{
	struct audit_names *n;
	if (ctx->name_count < AUDIT_NAMES) {
		n = &ctx->preallocated_names[ctx->name_count];
		// A reused slot still holds the attributes of an earlier call.
		memset(n, 0, sizeof(*n));
	} else {
		// The hooks run in the middle of file system work, so reclaim must not enter a file system
		// again from here.
		n = static_cast<struct audit_names *>(kzalloc(sizeof(*n), GFP_NOFS));
		if (!n)
			return nullptr;
		n->should_free = true;
	}
	n->ino = AUDIT_INO_UNSET;
	n->type = type;
	list_add_tail(&n->list, &ctx->names_list);
	ctx->name_count++;
	return n;
}

// Unlinks each block before freeing it and gives back the chunk references that audit_put_tree_ref
// kept.
void audit_free_tree_refs(struct audit_context *ctx)
{
	while (struct audit_tree_refs *p = ctx->trees) {
		ctx->trees = p->next;
		for (int i = 0; i < p->count; i++)
			audit_put_chunk(p->c[i]);
		kfree(p);
	}
}

// Keeps the chunk's reference; false when there is no room for it.
bool audit_put_tree_ref(struct audit_context *ctx, struct audit_chunk *chunk)
{
	struct audit_tree_refs *p = ctx->trees;
	if (!p || p->count == AUDIT_TREE_REFS) {
		p = static_cast<struct audit_tree_refs *>(kzalloc(sizeof(*p), GFP_ATOMIC));
		if (!p)
			return false;
		p->next = ctx->trees;
		ctx->trees = p;
	}
	p->c[p->count++] = chunk;
	return true;
}

void audit_lost_tree_ref(void) { printk(KERN_WARNING "auditsc: out of memory, audit has lost a tree reference\n"); }

// Only the roots of mounts carry chunks: the inode and each directory above it on its file
// system are looked up.
void audit_collect_tree_refs(struct audit_context *ctx, const struct dentry *dentry, bool ancestors)
{
	if (!audit_tree_chunks_exist())
		return;
	rcu_read_lock();
	for (const struct dentry *d = dentry;;) {
		const struct inode *inode = READ_ONCE(d->d_inode);
		// The cheap test of the mark pointer spares a lookup for the many inodes that carry no
		// marks.
		if (inode && READ_ONCE(inode->i_fsnotify_marks)) {
			struct audit_chunk *chunk = audit_tree_lookup(inode);
			if (chunk && !audit_put_tree_ref(ctx, chunk)) {
				audit_put_chunk(chunk);
				audit_lost_tree_ref();
				break;
			}
		}
		const struct dentry *parent = READ_ONCE(d->d_parent);
		// The root of a file system is its own parent, which ends the walk.
		if (!ancestors || parent == d)
			break;
		d = parent;
	}
	rcu_read_unlock();
}

void audit_free_targets(struct audit_context *ctx)
{
	while (struct audit_aux_pids *aux = ctx->aux_pids) {
		ctx->aux_pids = aux->next;
		kfree(aux);
	}
	ctx->has_target = false;
}

// Makes the context ready for the next call. It must run after the records are written: it drops
// the names and the serial they use, and once in_syscall is false auditsc_get_stamp refuses the
// context.
void audit_reset_context(struct audit_context *ctx)
{
	audit_free_targets(ctx);
	ctx->in_syscall = false;
	ctx->prio = ctx->state == AUDIT_STATE_RECORD ? ~0ULL : 0;
	audit_free_names(ctx);
	audit_free_tree_refs(ctx);
	ctx->type = 0;
	ctx->fds[0] = -1;
	ctx->ppid = 0;
	ctx->serial = 0;
	ctx->return_valid = 0;
	ctx->return_code = 0;
	// In the record state the key came from the task rule and serves later calls too. Otherwise it
	// belongs to a rule that matched this call and must not label the next.
	if (ctx->state != AUDIT_STATE_RECORD) {
		kfree(ctx->filterkey);
		ctx->filterkey = nullptr;
	}
}

struct audit_context *audit_alloc_context(enum audit_state state)
{
	auto *ctx = static_cast<struct audit_context *>(kzalloc(sizeof(struct audit_context), GFP_KERNEL));
	if (!ctx)
		return nullptr;
	ctx->state = state;
	ctx->prio = state == AUDIT_STATE_RECORD ? ~0ULL : 0;
	INIT_LIST_HEAD(&ctx->names_list);
	INIT_LIST_HEAD(&ctx->killed_trees);
	ctx->fds[0] = -1;
	return ctx;
}

// Releases what the context owns and then the context. The caller must have detached it from the
// task and, if wanted, logged it.
void audit_free_context(struct audit_context *ctx)
{
	audit_free_targets(ctx);
	audit_free_names(ctx);
	audit_free_tree_refs(ctx);
	kfree(ctx->filterkey);
	kfree(ctx->proctitle.value);
	kfree(ctx);
}

// Logs the start of the command line, at most 128 bytes. The arguments lie one after another in
// memory, so "ls" with "-l" is read as 6 bytes, NULs included, and cut to 5, with the NUL between
// the two kept. A task without user memory, or an unreadable or empty command line, gives
// "(null)".
void audit_log_proctitle(struct audit_context *ctx)
{
	struct audit_buffer *ab = audit_log_start(ctx, GFP_KERNEL, AUDIT_PROCTITLE);
	if (!ab)
		return;
	audit_log_format(ab, "proctitle=");
	if (!ctx->proctitle.value && current->mm) {
		struct mm_struct *mm = current->mm;
		size_t len = mm->arg_end > mm->arg_start ? mm->arg_end - mm->arg_start : 0;
		if (len > MAX_PROCTITLE_AUDIT_LEN)
			len = MAX_PROCTITLE_AUDIT_LEN;
		auto *buf = static_cast<char *>(kmalloc(MAX_PROCTITLE_AUDIT_LEN, GFP_KERNEL));
		if (buf && len && !copy_from_user(buf, (const void __user *)mm->arg_start, len)) {
			// Trailing bytes that print nothing (the last argument's NUL) are not part of it.
			while (len && (buf[len - 1] < 0x21 || buf[len - 1] > 0x7e))
				len--;
		} else {
			len = 0;
		}
		// The buffer passes to the context here; if nothing printable was read it is freed
		// instead.
		if (len) {
			ctx->proctitle.value = buf;
			ctx->proctitle.len = (int)len;
		} else {
			kfree(buf);
		}
	}
	if (ctx->proctitle.value)
		audit_log_n_untrustedstring(ab, ctx->proctitle.value, (size_t)ctx->proctitle.len);
	else
		audit_log_format(ab, "(null)");
	audit_log_end(ab);
}

// Writes the record of one name. Names come from user space, so they go through the
// untrusted-string calls and not through a plain format.
void audit_log_name(struct audit_context *ctx, struct audit_names *n, int record_num)
{
	struct audit_buffer *ab = audit_log_start(ctx, GFP_KERNEL, AUDIT_PATH);
	if (!ab)
		return;
	audit_log_format(ab, "item=%d", record_num);
	if (n->name) {
		switch (n->name_len) {
		case AUDIT_NAME_FULL:
			audit_log_format(ab, " name=");
			audit_log_untrustedstring(ab, n->name->name);
			break;
		// A relative name without a directory part, such as "notes", has the working directory as
		// its parent, so that path is printed.
		case 0:
			audit_log_d_path(ab, " name=", &ctx->pwd);
			break;
		default:
			audit_log_format(ab, " name=");
			audit_log_n_untrustedstring(ab, n->name->name, (size_t)n->name_len);
		}
	} else {
		audit_log_format(ab, " name=(null)");
	}
	// A name that led to no inode, such as a file that does not exist, is logged without
	// attributes.
	if (n->ino != AUDIT_INO_UNSET)
		audit_log_format(ab, " inode=%lu dev=%02x:%02x mode=%#ho ouid=%u ogid=%u rdev=%02x:%02x", n->ino,
				 MAJOR(n->dev), MINOR(n->dev), (unsigned short)n->mode,
				 from_kuid(&init_user_ns, n->uid), from_kgid(&init_user_ns, n->gid), MAJOR(n->rdev),
				 MINOR(n->rdev));
	// Indexed by the entry's type, so the order must follow the AUDIT_TYPE values. A type of 5 or
	// more is shown as unknown.
	static const char *const types[] = {" nametype=UNKNOWN", " nametype=NORMAL", " nametype=PARENT",
					    " nametype=DELETE", " nametype=CREATE"};
	audit_log_format(ab, "%s", types[n->type < 5 ? n->type : 0]);
	// No file capabilities are read for a name yet: the sets are empty.
	audit_log_format(ab, " cap_fp=0 cap_fi=0 cap_fe=0 cap_fver=0 cap_frootid=0");
	audit_log_end(ab);
}

// Bounds both the bytes read from user space at a time and the argument text put in one record.
constexpr long MAX_EXECVE_AUDIT_LEN = 7500;
// A new record is begun when less than this is left. A label takes at most 95 characters of its
// 96-byte buffer, so at least 9 remain for data, and every pass can write some of a waiting
// argument.
constexpr long EXECVE_LABEL_ROOM = 104;

// The new program's arguments, read again from its memory. Each record has a text budget;
// an argument too long for the scratch buffer or the record is written in numbered pieces,
// in hexadecimal, after its (reported, never trusted) length.
void audit_log_execve_info(struct audit_context *ctx, struct audit_buffer **ab)
{
	const long len_max = MAX_EXECVE_AUDIT_LEN;
	// The extra byte holds the NUL that is put after the data when the buffer is full.
	auto *buf_head = static_cast<char *>(kmalloc((size_t)len_max + 1, GFP_KERNEL));
	if (!buf_head) {
		audit_panic("out of memory for argv string");
		return;
	}
	audit_log_format(*ab, "argc=%d", ctx->execve.argc);
	const char __user *p = current->mm ? (const char __user *)current->mm->arg_start : nullptr;
	char *buf = buf_head;
	char abuf[96];
	long len_rem = len_max, len_buf = 0, len_full = 0, len_abuf = 0;
	bool require_data = true, encode = false;
	int iter = 0, arg = 0;
	while (p && arg < ctx->execve.argc) {
		// A count taken before the copy, and the memory can change between the two. It is used for
		// the printed length and for no bound on a copy.
		if (len_full == 0)
			len_full = strnlen_user(p, (long)MAX_ARG_STRLEN) - 1;
		if (require_data) {
			// Part of the argument is still unwritten, so it moves to the front to make room for
			// more behind it.
			if (buf != buf_head) {
				memmove(buf_head, buf, (size_t)len_buf);
				buf = buf_head;
			}
			long len_tmp = strncpy_from_user(&buf_head[len_buf], p, len_max - len_buf);
			if (len_tmp < 0) {
				// The arguments were there a moment ago: the task's memory is not what
				// it claims, and the record cannot be finished truthfully.
				send_sig(SIGKILL, current, 0);
				break;
			}
			// The room was filled without reaching the end of the argument. Hex is forced from the
			// first piece on, since a control character may turn up in a later one and the pieces
			// must share one form. No NUL was consumed, so the pointer moves by just the bytes
			// read.
			if (len_tmp == len_max - len_buf) {
				require_data = true;
				encode = true;
				len_full *= 2;
				p += len_tmp;
			} else {
				require_data = false;
				if (!encode)
					encode = audit_string_contains_control(buf_head, (size_t)(len_buf + len_tmp));
				if (len_full < len_max)
					len_full = encode ? len_tmp * 2 : len_tmp;
				// Skips the NUL as well and lands on the next argument.
				p += len_tmp + 1;
			}
			len_buf += len_tmp;
			buf_head[len_buf] = 0;
			// Space the waiting data takes in the record: two digits for a byte in hex, or the
			// text and its two quotes.
			len_abuf = encode ? len_buf * 2 : len_buf + 2;
		}
		if (len_rem < EXECVE_LABEL_ROOM) {
			audit_log_end(*ab);
			*ab = audit_log_start(ctx, GFP_KERNEL, AUDIT_EXECVE);
			if (!*ab)
				break;
			len_rem = len_max;
		}
		long label = 0;
		// Pieces are numbered when more of the argument is to come, when an earlier piece was
		// written, or when the rest might not fit with its label. The total length is printed
		// before the first piece.
		if (require_data || iter > 0 || len_abuf + (long)sizeof(abuf) > len_rem) {
			if (iter == 0)
				label += snprintf(abuf, sizeof(abuf), " a%d_len=%lu", arg, (unsigned long)len_full);
			label += snprintf(abuf + label, sizeof(abuf) - (size_t)label, " a%d[%d]=", arg, iter++);
		} else {
			label = snprintf(abuf, sizeof(abuf), " a%d=", arg);
		}
		audit_log_format(*ab, "%s", abuf);
		len_rem -= label;
		long take = len_buf;
		if (encode) {
			// What does not fit waits in the buffer for the next pass, which opens a new record.
			if (len_abuf > len_rem)
				take = len_rem / 2;
			audit_log_n_hex(*ab, (const unsigned char *)buf, (size_t)take);
			len_rem -= take * 2;
			len_abuf -= take * 2;
		} else {
			if (len_abuf > len_rem)
				take = len_rem - 2;
			audit_log_n_string(*ab, buf, (size_t)take);
			len_rem -= take + 2;
			// The quotes are not taken off, because the rest of the text will need a pair of its
			// own.
			len_abuf -= take;
		}
		len_buf -= take;
		buf += take;
		// An argument is finished once its end was read and its last byte written. An empty one
		// gets here with nothing to write but its label and quotes, so the numbering still agrees
		// with argc.
		if (len_buf == 0 && !require_data) {
			arg++;
			iter = 0;
			len_full = 0;
			require_data = true;
			encode = false;
		}
	}
	kfree(buf_head);
}

// One target of a signal; true when its security id could not be written.
bool audit_log_pid_context(struct audit_context *ctx, const struct audit_target *t)
{
	struct audit_buffer *ab = audit_log_start(ctx, GFP_KERNEL, AUDIT_OBJ_PID);
	if (!ab)
		return false;
	audit_log_format(ab, "opid=%d oauid=%d ouid=%d oses=%d", t->pid, (int)from_kuid(&init_user_ns, t->auid),
			 (int)from_kuid(&init_user_ns, t->uid), (int)t->sessionid);
	bool failed = false;
	if (t->sid) {
		char *secctx = nullptr;
		u32 len = 0;
		if (security_secid_to_secctx(t->sid, &secctx, &len)) {
			audit_log_format(ab, " obj=(none)");
			failed = true;
		} else {
			audit_log_format(ab, " obj=%s", secctx);
			security_release_secctx(secctx, len);
		}
	}
	audit_log_format(ab, " ocomm=");
	audit_log_untrustedstring(ab, t->comm);
	audit_log_end(ab);
	return failed;
}

// Writes the records of one event: the call, its extra facts, descriptors, signal targets, working
// directory, names, command line and an end marker. They belong together by the context's stamp,
// so this must run while in_syscall is set. If the first record cannot be started the whole event
// is dropped.
void audit_log_exit(struct audit_context *ctx)
{
	struct audit_buffer *ab = audit_log_start(ctx, GFP_KERNEL, AUDIT_SYSCALL);
	if (!ab)
		return;
	audit_log_format(ab, "arch=%x syscall=%d", ctx->arch, ctx->major);
	if (current->personality)
		audit_log_format(ab, " per=%lx", (unsigned long)current->personality);
	if (ctx->return_valid != AUDITSC_INVALID)
		audit_log_format(ab, " success=%s exit=%ld", ctx->return_valid ? "yes" : "no", ctx->return_code);
	audit_log_format(ab, " a0=%lx a1=%lx a2=%lx a3=%lx items=%d", ctx->argv[0], ctx->argv[1], ctx->argv[2],
			 ctx->argv[3], ctx->name_count);
	audit_log_task_info(ab);
	audit_log_key(ab, ctx->filterkey);
	audit_log_end(ab);

	// Selects the union member the hooks filled; a type of 0 writes nothing.
	switch (ctx->type) {
	case AUDIT_SOCKETCALL:
		ab = audit_log_start(ctx, GFP_KERNEL, AUDIT_SOCKETCALL);
		if (ab) {
			audit_log_format(ab, "nargs=%d", ctx->socketcall.nargs);
			for (int i = 0; i < ctx->socketcall.nargs; i++)
				audit_log_format(ab, " a%d=%lx", i, ctx->socketcall.args[i]);
			audit_log_end(ab);
		}
		break;
	case AUDIT_MMAP:
		audit_log(ctx, GFP_KERNEL, AUDIT_MMAP, "fd=%d flags=0x%x", ctx->mmap.fd, ctx->mmap.flags);
		break;
	case AUDIT_EXECVE:
		ab = audit_log_start(ctx, GFP_KERNEL, AUDIT_EXECVE);
		if (ab) {
			audit_log_execve_info(ctx, &ab);
			audit_log_end(ab);
		}
		break;
	}
	if (ctx->fds[0] != -1)
		audit_log(ctx, GFP_KERNEL, AUDIT_FD_PAIR, "fd0=%d fd1=%d", ctx->fds[0], ctx->fds[1]);
	bool sid_failed = false;
	if (ctx->has_target)
		sid_failed |= audit_log_pid_context(ctx, &ctx->target);
	for (struct audit_aux_pids *aux = ctx->aux_pids; aux; aux = aux->next)
		for (int t = 0; t < aux->count; t++)
			sid_failed |= audit_log_pid_context(ctx, &aux->target[t]);
	if (ctx->pwd.dentry && ctx->pwd.mnt) {
		ab = audit_log_start(ctx, GFP_KERNEL, AUDIT_CWD);
		if (ab) {
			audit_log_d_path(ab, "cwd=", &ctx->pwd);
			audit_log_end(ab);
		}
	}
	int i = 0;
	struct audit_names *n;
	list_for_each_entry(n, &ctx->names_list, list) {
		if (n->hidden)
			continue;
		audit_log_name(ctx, n, i++);
	}
	if (!ctx->dummy)
		audit_log_proctitle(ctx);
	// Tells the reader that no more records with this serial follow.
	ab = audit_log_start(ctx, GFP_KERNEL, AUDIT_EOE);
	if (ab)
		audit_log_end(ab);
	// Held back to the end so that the event is complete before the failure is handled.
	if (sid_failed)
		audit_panic("error converting sid to string");
}

// The codes that tell the signal path to restart a call. They are internal to the kernel and the
// program does not see them, so the exit hook reports an interrupted call instead. -ENOIOCTLCMD
// falls in the same numeric range but is no restart code.
bool is_restart_code(long code)
{
	return code <= -ERESTARTSYS && code >= -ERESTART_RESTARTBLOCK && code != -ENOIOCTLCMD;
}

} // namespace

// Supplies the time and serial that tie records into one event. The serial is drawn at the first
// request and kept, so calls that log nothing use none up. Outside a call it returns false, leaves
// the outputs alone, and the caller has to stamp the record itself.
extern "C" bool auditsc_get_stamp(struct audit_context *ctx, struct timespec64 *t, unsigned int *serial)
{
	if (!ctx || !ctx->in_syscall)
		return false;
	if (!ctx->serial)
		ctx->serial = audit_serial();
	*t = ctx->ctime;
	*serial = ctx->serial;
	return true;
}

extern "C" struct audit_context *audit_context(void) { return current->audit_context; }

// Decides whether a new task is audited at all. No context and a cleared thread flag is a normal
// outcome that returns 0; -ENOMEM is returned when a context was wanted and could not be made. The
// pointer is cleared first so that each early return leaves the task without one.
extern "C" int audit_alloc(struct task_struct *tsk)
{
	tsk->audit_context = nullptr;
	if (!audit_ever_enabled) {
		clear_ti_thread_flag(&tsk->thread_info, TIF_SYSCALL_AUDIT);
		return 0;
	}
	char *key = nullptr;
	enum audit_state state = audit_filter_task(tsk, &key);
	if (state == AUDIT_STATE_DISABLED) {
		clear_ti_thread_flag(&tsk->thread_info, TIF_SYSCALL_AUDIT);
		return 0;
	}
	struct audit_context *ctx = audit_alloc_context(state);
	if (!ctx) {
		kfree(key);
		audit_log_lost("out of memory in audit_alloc");
		return -ENOMEM;
	}
	// Ownership of the key copied by the task filter passes to the context.
	ctx->filterkey = key;
	tsk->audit_context = ctx;
	set_ti_thread_flag(&tsk->thread_info, TIF_SYSCALL_AUDIT);
	return 0;
}

// Takes the context from a task that is going away. Logging is done for the current task alone,
// because the records describe current; in other cases the collected facts are just released.
extern "C" void __audit_free(struct task_struct *tsk)
{
	struct audit_context *ctx = tsk->audit_context;
	if (!ctx)
		return;
	// A call that never returns (the task's exit) is still filtered and logged, result unknown.
	if (tsk == current && !ctx->dummy && ctx->in_syscall) {
		ctx->return_valid = AUDITSC_INVALID;
		ctx->return_code = 0;
		audit_filter_syscall(tsk, ctx);
		audit_filter_inodes(tsk, ctx);
		if (ctx->current_state == AUDIT_STATE_RECORD)
			audit_log_exit(ctx);
	}
	if (tsk == current)
		audit_tree_kill_pending(&ctx->killed_trees);
	// Detached before it is freed, so nothing can find the context through the task any more.
	tsk->audit_context = nullptr;
	audit_free_context(ctx);
}

// Opens a call: keeps its number, arguments and start time and puts the verdict back to the task's
// standing one. The arguments a1 to a4 are stored from index 0 and logged as a0 to a3.
extern "C" void __audit_syscall_entry(int major, unsigned long a1, unsigned long a2, unsigned long a3,
				      unsigned long a4)
{
	struct audit_context *ctx = audit_context();
	if (!ctx || ctx->state == AUDIT_STATE_DISABLED)
		return;
	ctx->dummy = !audit_n_rules;
	if (!ctx->dummy && ctx->state == AUDIT_STATE_BUILD)
		ctx->prio = 0;
	ctx->arch = audit_syscall_arch();
	ctx->major = major;
	ctx->argv[0] = a1;
	ctx->argv[1] = a2;
	ctx->argv[2] = a3;
	ctx->argv[3] = a4;
	ctx->serial = 0;
	ctx->in_syscall = true;
	ctx->current_state = ctx->state;
	ctx->ppid = 0;
	// One time for the whole event, taken at the start; the coarse clock is enough and cheap to
	// read on every call.
	ktime_get_coarse_real_ts64(&ctx->ctime);
}

// Closes a call. The result must be stored before the filters run, since rules may test it; exit
// rules go before inode rules, which can override them by priority; records come next and the
// reset last. The reset also happens for a call that was not filtered, because the hooks may have
// collected names in it.
extern "C" void __audit_syscall_exit(int success, long return_code)
{
	struct audit_context *ctx = audit_context();
	if (!ctx)
		return;
	audit_tree_kill_pending(&ctx->killed_trees);
	if (!ctx->dummy && ctx->in_syscall) {
		ctx->return_valid = success ? 1 : 0;
		ctx->return_code = is_restart_code(return_code) ? -EINTR : return_code;
		audit_filter_syscall(current, ctx);
		audit_filter_inodes(current, ctx);
		if (ctx->current_state == AUDIT_STATE_RECORD)
			audit_log_exit(ctx);
	}
	audit_reset_context(ctx);
}

extern "C" void audit_syscall_entry(int major, unsigned long a0, unsigned long a1, unsigned long a2,
				    unsigned long a3)
{
	if (audit_context())
		__audit_syscall_entry(major, a0, a1, a2, a3);
}

extern "C" void audit_syscall_exit(void *pt_regs)
{
	if (!audit_context())
		return;
	auto *regs = static_cast<struct pt_regs *>(pt_regs);
	// A 32-bit task's result is the low word, sign-extended.
	long ret = is_compat_task() ? (long)(s32)regs->regs[0] : (long)regs->regs[0];
	// Error values are the topmost of the unsigned range. A compat result of 0xFFFFFFFE has become
	// -2 and counts as a failure; unextended it would be 4294967294, a success.
	__audit_syscall_exit(!IS_ERR_VALUE((unsigned long)ret), ret);
}

// Records a name as it is copied from user space, before it is resolved. __audit_inode later finds
// the entry by this pointer and adds the inode. A lookup that fails leaves the name without
// attributes.
extern "C" void __audit_getname(struct filename *name)
{
	struct audit_context *ctx = audit_context();
	if (!ctx || !ctx->in_syscall)
		return;
	struct audit_names *n = audit_alloc_name(ctx, AUDIT_TYPE_UNKNOWN);
	if (!n)
		return;
	n->name = name;
	n->name_len = AUDIT_NAME_FULL;
	name->aname = n;
	// The list holds its own reference, since the caller may release the name before the records
	// are written. audit_free_names drops it.
	name->refcnt++;
	// Relative names need the working directory to make sense. It is taken once, at the first of
	// them, so a change of directory by the call itself does not alter what is logged.
	if (name->name[0] != '/' && !ctx->pwd.dentry && current->fs)
		get_fs_pwd(current->fs, &ctx->pwd);
}

namespace {

// A never rule of the file-system list names the inode's file system: nothing is collected.
bool audit_filter_inode_fs(const struct inode *inode)
{
	struct list_head *list = &audit_filter_list[AUDIT_FILTER_FS];
	// With no such rules loaded, the usual case costs one test and no RCU section.
	if (list_empty(list))
		return false;
	bool skip = false;
	rcu_read_lock();
	struct audit_entry *e;
	list_for_each_entry_rcu(e, list, list) {
		if (e->rule.action != AUDIT_NEVER)
			continue;
		for (u32 i = 0; i < e->rule.field_count; i++) {
			struct audit_field *f = &e->rule.fields[i];
			if (f->type == AUDIT_FSTYPE &&
			    audit_comparator((u32)inode->i_sb->s_magic, f->op, f->val)) {
				skip = true;
				break;
			}
		}
		if (skip)
			break;
	}
	rcu_read_unlock();
	return skip;
}

// Copies the attributes as they are now, so the record shows the object at the time of the lookup
// even if the call then changes or removes it.
void audit_copy_inode(struct audit_names *n, const struct inode *inode)
{
	n->ino = inode->i_ino;
	n->dev = inode->i_sb->s_dev;
	n->mode = inode->i_mode;
	n->uid = inode->i_uid;
	n->gid = inode->i_gid;
	n->rdev = inode->i_rdev;
	security_inode_getsecid(const_cast<struct inode *>(inode), &n->osid);
}

} // namespace

// Attaches a resolved inode to the name that led to it. A dentry without an inode is ignored. One
// name can need two entries, one for the directory and one for the object, so an entry is reused
// only if its type is still open or fits this lookup; otherwise a new one is made with its own
// reference. Without a name the entry is anonymous.
extern "C" void __audit_inode(struct filename *name, const struct dentry *dentry, unsigned int flags)
{
	struct audit_context *ctx = audit_context();
	const struct inode *inode = dentry ? d_backing_inode(dentry) : nullptr;
	if (!ctx || !ctx->in_syscall || !inode || audit_filter_inode_fs(inode))
		return;
	bool parent = flags & AUDIT_INODE_PARENT;
	// The entry this name made at its copy from user space, or one it had since.
	struct audit_names *n = nullptr;
	if (name) {
		struct audit_names *it;
		// Searched from the end, so the latest entry of a repeated name is taken.
		list_for_each_entry_reverse(it, &ctx->names_list, list) {
			if (it->name != name)
				continue;
			// An entry already marked as created is accepted for a normal lookup. It then gets the
			// inode's present attributes but stays a creation, as the type is not changed below.
			if (it->type == AUDIT_TYPE_UNKNOWN || it->type == (parent ? AUDIT_TYPE_PARENT : AUDIT_TYPE_NORMAL) ||
			    (!parent && it->type == AUDIT_TYPE_CHILD_CREATE)) {
				n = it;
				break;
			}
		}
	}
	if (!n) {
		n = audit_alloc_name(ctx, AUDIT_TYPE_UNKNOWN);
		if (!n)
			return;
		if (name) {
			n->name = name;
			n->name_len = AUDIT_NAME_FULL;
			name->refcnt++;
		}
	}
	// For a directory lookup just the directory part of the name is to be printed, so its length
	// is worked out here.
	if (parent) {
		n->name_len = n->name ? audit_parent_len(n->name->name) : AUDIT_NAME_FULL;
		n->type = AUDIT_TYPE_PARENT;
	} else if (n->type != AUDIT_TYPE_CHILD_CREATE) {
		n->type = AUDIT_TYPE_NORMAL;
	}
	if (flags & AUDIT_INODE_HIDDEN)
		n->hidden = true;
	audit_copy_inode(n, inode);
	audit_collect_tree_refs(ctx, dentry, true);
}

extern "C" void __audit_file(const struct file *file) { __audit_inode(nullptr, file->f_path.dentry, 0); }

// Looks for a name already copied from the same user address in this call, to spare a second copy.
// The caller gets a reference of its own and must release it; null means that the name has to be
// read.
extern "C" struct filename *__audit_reusename(const char __user *uptr)
{
	struct audit_context *ctx = audit_context();
	if (!ctx || !ctx->in_syscall || !uptr)
		return nullptr;
	struct audit_names *n;
	list_for_each_entry(n, &ctx->names_list, list) {
		if (n->name && n->name->uptr == uptr) {
			n->name->refcnt++;
			return n->name;
		}
	}
	return nullptr;
}

// Where trees that lose their root during the call are queued, to be dealt with at its exit. Null
// outside a call, so the caller has to handle them another way.
extern "C" struct list_head *audit_killed_trees(void)
{
	struct audit_context *ctx = audit_context();
	if (!ctx || !ctx->in_syscall)
		return nullptr;
	return &ctx->killed_trees;
}

// Records the creation or removal of an entry in a directory. It looks for the directory and the
// child among the names seen so far and adds what is missing. Calling it again for the same child
// and type finds the same entry, so one recorded before the inode existed gets its attributes the
// second time.
extern "C" void __audit_inode_child(struct inode *parent, const struct dentry *dentry, unsigned char type)
{
	struct audit_context *ctx = audit_context();
	if (!ctx || !ctx->in_syscall || audit_filter_inode_fs(parent))
		return;
	if (audit_tree_chunks_exist() && READ_ONCE(parent->i_fsnotify_marks)) {
		struct audit_chunk *chunk = audit_tree_lookup(parent);
		if (chunk && !audit_put_tree_ref(ctx, chunk)) {
			audit_put_chunk(chunk);
			audit_lost_tree_ref();
		}
	}
	const struct inode *inode = d_backing_inode(dentry);
	const char *dname = (const char *)dentry->d_name.name;
	struct audit_names *found_parent = nullptr, *found_child = nullptr;
	struct audit_names *n;
	// The directory: an entry of its inode whose name's directory part it is.
	list_for_each_entry(n, &ctx->names_list, list) {
		if (!n->name || (n->type != AUDIT_TYPE_PARENT && n->type != AUDIT_TYPE_UNKNOWN))
			continue;
		// The inode alone is not enough, since two names of the call may lie in the same
		// directory; the last component must be the child's too. The comparison returns 0 when
		// they are equal.
		if (n->ino == parent->i_ino && n->dev == parent->i_sb->s_dev &&
		    !audit_compare_last_name(dname, n->name->name, n->name_len)) {
			if (n->type == AUDIT_TYPE_UNKNOWN)
				n->type = AUDIT_TYPE_PARENT;
			found_parent = n;
			break;
		}
	}
	// The child: an entry whose last component is its name.
	list_for_each_entry(n, &ctx->names_list, list) {
		if (!n->name || (n->type != type && n->type != AUDIT_TYPE_UNKNOWN))
			continue;
		if (!audit_compare_last_name(dname, n->name->name, AUDIT_NAME_FULL)) {
			if (n->type == AUDIT_TYPE_UNKNOWN)
				n->type = type;
			found_child = n;
			break;
		}
	}
	// The directory was reached without a recorded name, as through a descriptor. It gets an
	// anonymous entry, and found_parent stays null, so a child added below has no name either.
	if (!found_parent) {
		n = audit_alloc_name(ctx, AUDIT_TYPE_PARENT);
		if (!n)
			return;
		audit_copy_inode(n, parent);
	}
	if (!found_child) {
		found_child = audit_alloc_name(ctx, type);
		if (!found_child)
			return;
		// The child is logged by the whole name that led to its directory.
		if (found_parent) {
			found_child->name = found_parent->name;
			found_child->name_len = AUDIT_NAME_FULL;
			// Two entries now share the name, and each gives up one reference when the list is
			// freed.
			found_child->name->refcnt++;
		}
	}
	if (inode)
		audit_copy_inode(found_child, inode);
	else
		found_child->ino = AUDIT_INO_UNSET;
}

// Keeps the arguments of a socket call, copied because the caller's array need not outlast it.
// From 1 to 6 are accepted, the size of the array in the context. Bad counts get -EINVAL whether
// or not the task is audited.
extern "C" int __audit_socketcall(int nargs, unsigned long *args)
{
	struct audit_context *ctx = audit_context();
	if (nargs <= 0 || nargs > 6 || !args)
		return -EINVAL;
	if (!ctx)
		return 0;
	ctx->type = AUDIT_SOCKETCALL;
	ctx->socketcall.nargs = nargs;
	memcpy(ctx->socketcall.args, args, (size_t)nargs * sizeof(unsigned long));
	return 0;
}

// Remembers whom a signal went to. The first target sits in the context, so the common single
// signal allocates nothing; later ones go to blocks of 16. With 18 signals, one is in the context,
// 16 fill the first block and one opens a second. Without memory for a block it returns -ENOMEM
// and keeps the earlier targets.
extern "C" int audit_signal_info_syscall(struct task_struct *t)
{
	struct audit_context *ctx = audit_context();
	if (!ctx || ctx->dummy || !ctx->in_syscall)
		return 0;
	// Only a call some rule may record keeps its targets.
	if (!audit_signals && ctx->current_state != AUDIT_STATE_RECORD)
		return 0;
	struct audit_target *slot = &ctx->target;
	if (ctx->has_target) {
		// Blocks are kept in the order of the signals, the last one open.
		struct audit_aux_pids **link = &ctx->aux_pids, *aux = nullptr;
		// Ends with aux at the last block, or null, and link at the pointer a new block has to be
		// hung on.
		while (*link) {
			aux = *link;
			link = &aux->next;
		}
		if (!aux || aux->count == AUDIT_AUX_PIDS) {
			aux = static_cast<struct audit_aux_pids *>(kzalloc(sizeof(struct audit_aux_pids), GFP_ATOMIC));
			if (!aux)
				return -ENOMEM;
			*link = aux;
		}
		slot = &aux->target[aux->count++];
	}
	ctx->has_target = true;
	slot->pid = task_tgid_nr(t);
	slot->auid = audit_get_loginuid(t);
	slot->uid = task_uid(t);
	slot->sessionid = audit_get_sessionid(t);
	// Zero stands for no security id, in which case the record has no obj field.
	slot->sid = 0;
	security_task_getsecid(t, &slot->sid);
	// The lock keeps the name from changing during the copy.
	task_lock(t);
	memcpy(slot->comm, t->comm, sizeof(slot->comm));
	task_unlock(t);
	slot->comm[sizeof(slot->comm) - 1] = 0;
	return 0;
}

// Notes an exec and its argument count. The strings are not copied: audit_log_execve_info reads
// them at the end of the call from the new program's memory.
extern "C" void __audit_bprm(struct ombri_binprm *bprm)
{
	struct audit_context *ctx = audit_context();
	if (!ctx)
		return;
	ctx->type = AUDIT_EXECVE;
	ctx->execve.argc = bprm->argc;
}

extern "C" void __audit_fd_pair(int fd1, int fd2)
{
	struct audit_context *ctx = audit_context();
	if (!ctx)
		return;
	ctx->fds[0] = fd1;
	ctx->fds[1] = fd2;
}

extern "C" void __audit_mmap_fd(int fd, int flags)
{
	struct audit_context *ctx = audit_context();
	if (!ctx)
		return;
	ctx->mmap.fd = fd;
	ctx->mmap.flags = flags;
	ctx->type = AUDIT_MMAP;
}

extern "C" kuid_t audit_get_loginuid(struct task_struct *tsk) { return tsk->loginuid; }

extern "C" unsigned int audit_get_sessionid(struct task_struct *tsk) { return tsk->sessionid; }

namespace {

// Decides whether current may change its login id. Once it is set, the immutable feature forbids a
// change even to a task with the capability. The other feature leaves one way open: a capable task
// may go back to the unset value, after which the next setting is free again.
int audit_set_loginuid_perm(kuid_t loginuid)
{
	// The first setting is free; a change later needs the right and the features' leave.
	if (!uid_valid(audit_get_loginuid(current)))
		return 0;
	if (is_audit_feature_set(AUDIT_FEATURE_LOGINUID_IMMUTABLE))
		return -EPERM;
	if (!capable(CAP_AUDIT_CONTROL))
		return -EPERM;
	if (is_audit_feature_set(AUDIT_FEATURE_ONLY_UNSET_LOGINUID) && uid_valid(loginuid))
		return -EPERM;
	return 0;
}

// Records an attempt to set the login id, refused ones included. For those auid is the id that was
// asked for, both session values are the old one and res is 0.
void audit_log_set_loginuid(kuid_t koldloginuid, kuid_t kloginuid, unsigned int oldsessionid,
			    unsigned int sessionid, int rc)
{
	if (!audit_enabled)
		return;
	struct audit_buffer *ab = audit_log_start(audit_context(), GFP_KERNEL, AUDIT_LOGIN);
	if (!ab)
		return;
	struct tty_struct *tty = get_current_tty();
	audit_log_format(ab, "pid=%d uid=%u", task_tgid_nr(current), from_kuid(&init_user_ns, current_uid()));
	audit_log_task_context(ab);
	audit_log_format(ab, " old-auid=%u auid=%u tty=%s old-ses=%u ses=%u res=%d",
			 from_kuid(&init_user_ns, koldloginuid), from_kuid(&init_user_ns, kloginuid),
			 tty ? tty_name(tty) : "(none)", oldsessionid, sessionid, !rc);
	// get_current_tty took a reference, held until the name has been printed.
	if (tty)
		tty_kref_put(tty);
	audit_log_end(ab);
}

} // namespace

// Sets the login id of the current task and begins a new session for it. Setting the unset id
// takes the session away as well. The old values are read before the change, because the record
// needs both; on a refusal the task is left as it was.
extern "C" int audit_set_loginuid(kuid_t loginuid)
{
	unsigned int oldsessionid = audit_get_sessionid(current), sessionid = AUDIT_SID_UNSET;
	kuid_t oldloginuid = audit_get_loginuid(current);
	int rc = audit_set_loginuid_perm(loginuid);
	if (!rc) {
		if (uid_valid(loginuid)) {
			// The unset value is never handed out as a session.
			do {
				sessionid = (unsigned int)atomic_inc_return(&session_id);
			} while (sessionid == AUDIT_SID_UNSET);
		}
		current->sessionid = sessionid;
		current->loginuid = loginuid;
	}
	audit_log_set_loginuid(oldloginuid, loginuid, oldsessionid, rc ? oldsessionid : sessionid, rc);
	return rc;
}

namespace {

// Who did it: the summary that opens the records of anomalies and filtered calls.
void audit_log_task(struct audit_buffer *ab)
{
	kuid_t auid = audit_get_loginuid(current);
	unsigned int sessionid = audit_get_sessionid(current);
	kuid_t uid = current_cred()->uid;
	kgid_t gid = current_cred()->gid;
	audit_log_format(ab, "auid=%u uid=%u gid=%u ses=%u", from_kuid(&init_user_ns, auid),
			 from_kuid(&init_user_ns, uid), from_kgid(&init_user_ns, gid), sessionid);
	audit_log_task_context(ab);
	audit_log_format(ab, " pid=%d", task_tgid_nr(current));
	audit_log_comm_exe(ab);
}

} // namespace

// Reports a call acted on by a seccomp filter, with the signal, the action code and the user
// address it was made from. The architecture is given because the call number has no meaning
// without it.
extern "C" void audit_seccomp(unsigned long syscall, long signr, int code)
{
	struct audit_buffer *ab = audit_log_start(audit_context(), GFP_KERNEL, AUDIT_SECCOMP);
	if (!ab)
		return;
	audit_log_task(ab);
	bool compat = is_compat_task();
	audit_log_format(ab, " sig=%ld arch=%x syscall=%ld compat=%d ip=0x%lx code=0x%x", signr,
			 compat ? AUDIT_ARCH_ARM : AUDIT_ARCH_AARCH64, (long)syscall, compat ? 1 : 0,
			 (unsigned long)current_pt_regs()->pc, (unsigned int)code);
	audit_log_end(ab);
}

// Records a change of the set of seccomp actions that are logged, with the old and new lists,
// while auditing is enabled.
extern "C" void audit_seccomp_actions_logged(const char *names, const char *old_names, int res)
{
	if (!audit_enabled)
		return;
	struct audit_buffer *ab = audit_log_start(audit_context(), GFP_KERNEL, AUDIT_CONFIG_CHANGE);
	if (!ab)
		return;
	audit_log_format(ab, "op=seccomp-logging actions=%s old-actions=%s res=%d", names, old_names, res);
	audit_log_end(ab);
}
