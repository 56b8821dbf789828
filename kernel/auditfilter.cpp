// Audit filter rules: conversion and validation of the rules user space and kernel callers
// send, the filter lists and inode hash lists, priorities, the comparison operators, the
// user and exclude filters, the listing and the system-call classes.
#define pr_fmt(fmt) "auditfilter: " fmt

#include "audit_internal.h"

#include <ombri/bug.h>
#include <ombri/cred.h>
#include <ombri/kernel.h>
#include <ombri/pid.h>
#include <ombri/printk.h>
#include <ombri/sched.h>
#include <ombri/security.h>
#include <ombri/slab.h>
#include <ombri/stat.h>
#include <ombri/string.h>
#include <ombri/task.h>
#include <ombri/fs.h>

// An empty list head points at itself, so the heads must be named one by one. An array that grows
// past the seven named here would get zeroed heads, with null links, at its end.
#define AUDIT_LIST_HEADS7(a) \
	{ LIST_HEAD_INIT(a[0]), LIST_HEAD_INIT(a[1]), LIST_HEAD_INIT(a[2]), LIST_HEAD_INIT(a[3]), \
	  LIST_HEAD_INIT(a[4]), LIST_HEAD_INIT(a[5]), LIST_HEAD_INIT(a[6]) }
// Gives eight heads from index o on. The inode hash uses it with offsets 0, 8, 16 and 24 and so
// covers buckets 0 to 31; the bucket count and these offsets must change together.
#define AUDIT_LIST_HEADS8(a, o) \
	LIST_HEAD_INIT(a[o]), LIST_HEAD_INIT(a[o + 1]), LIST_HEAD_INIT(a[o + 2]), LIST_HEAD_INIT(a[o + 3]), \
	LIST_HEAD_INIT(a[o + 4]), LIST_HEAD_INIT(a[o + 5]), LIST_HEAD_INIT(a[o + 6]), LIST_HEAD_INIT(a[o + 7])

extern "C" {
// Held while rules, watches, the two counters and the priorities change. Attaching a watch or a
// tree lets go of it for a while, so what was looked up before such a call must be looked up again
// after it.
DEFINE_MUTEX(audit_filter_mutex);
// Matching walks these under RCU; listing and updates walk audit_rules_list.
struct list_head audit_filter_list[AUDIT_NR_FILTERS] = AUDIT_LIST_HEADS7(audit_filter_list);
// Rules tied to one inode, by an inode field or by a watch, hang here by inode number instead of
// on their filter's list.
struct list_head audit_inode_hash[AUDIT_INODE_BUCKETS] = {
	AUDIT_LIST_HEADS8(audit_inode_hash, 0), AUDIT_LIST_HEADS8(audit_inode_hash, 8),
	AUDIT_LIST_HEADS8(audit_inode_hash, 16), AUDIT_LIST_HEADS8(audit_inode_hash, 24)};
// The number of listed rules on filters other than user, exclude and filesystem. It rises in
// audit_add_rule and falls in audit_rule_forget_counts, both under the filter mutex.
int audit_n_rules;
// The number of listed rules whose call mask meets a signal class, kept in the same way as
// audit_n_rules.
int audit_signals;
}

namespace {

// The second set of lists, linked through the rule's own list member. It holds a rule under its
// filter even when matching finds it in an inode bucket, so a listing needs no walk of the hash.
struct list_head audit_rules_list[AUDIT_NR_FILTERS] = AUDIT_LIST_HEADS7(audit_rules_list);

// Exit rules are ordered by priority: prepended ones count up from the middle, appended
// ones down, so each new rule lands before or after every earlier one.
u64 prio_low = ~0ULL / 2;
// With M = ~0ULL / 2, the first prepended rule gets M and the next M + 1, while the first appended
// one gets M - 1 and the next M - 2. The two ranges never meet at the start, because both counters
// step before use.
u64 prio_high = ~0ULL / 2 - 1;

// One bitmap of system calls per class, null until audit_register_class fills the slot. A filled
// slot is not replaced.
u32 *classes[AUDIT_SYSCALL_CLASSES];

constexpr u32 AUDIT_UID_UNSET = ~0U;
constexpr u32 AUDIT_NR_ADDRESS_FAMILIES = 45;
constexpr size_t AUDIT_MAX_STRING = PATH_MAX;

// In the order of enum audit_nfcompare.
const u32 audit_ops[Audit_bad] = {
	AUDIT_EQUAL,	 AUDIT_NOT_EQUAL,    AUDIT_BIT_MASK,	       AUDIT_BIT_TEST,
	AUDIT_LESS_THAN, AUDIT_GREATER_THAN, AUDIT_LESS_THAN_OR_EQUAL, AUDIT_GREATER_THAN_OR_EQUAL,
};

// Turns a wire operator into its index in audit_ops. An operator that is not in the table runs the
// loop to its end and gives Audit_bad, which the caller must refuse before it stores or uses the
// index.
u32 audit_to_op(u32 op)
{
	u32 n;
	for (n = Audit_equal; n < Audit_bad && audit_ops[n] != op; n++)
		;
	return n;
}

// For these types the field owns a string and a compiled rule. Freeing, copying, comparing and
// listing all branch on this answer, so a type added here changes which member of the field they
// read.
bool is_lsm_field(u32 type)
{
	switch (type) {
	case AUDIT_SUBJ_USER:
	case AUDIT_SUBJ_ROLE:
	case AUDIT_SUBJ_TYPE:
	case AUDIT_SUBJ_SEN:
	case AUDIT_SUBJ_CLR:
	case AUDIT_OBJ_USER:
	case AUDIT_OBJ_ROLE:
	case AUDIT_OBJ_TYPE:
	case AUDIT_OBJ_LEV_LOW:
	case AUDIT_OBJ_LEV_HIGH:
		return true;
	}
	return false;
}

// For these types the value sent is the length of a string in the rule's buffer. A string type
// left out here would not consume its bytes, and the next string field would start reading at the
// wrong place.
bool is_string_field(u32 type)
{
	return is_lsm_field(type) || type == AUDIT_WATCH || type == AUDIT_DIR || type == AUDIT_FILTERKEY ||
	       type == AUDIT_EXE;
}

// These values are turned into kernel ids in the caller's user namespace, and a value with no
// mapping there is refused.
bool is_uid_field(u32 type)
{
	return type == AUDIT_UID || type == AUDIT_EUID || type == AUDIT_SUID || type == AUDIT_FSUID ||
	       type == AUDIT_LOGINUID || type == AUDIT_OBJ_UID;
}

bool is_gid_field(u32 type)
{
	return type == AUDIT_GID || type == AUDIT_EGID || type == AUDIT_SGID || type == AUDIT_FSGID ||
	       type == AUDIT_OBJ_GID;
}

// Checks a field in three passes: whether the filter list takes this type, whether the type takes
// this operator, and whether the value is in range. It needs f->op, f->type and, for the types in
// the last pass, f->val to be filled in already.
int audit_field_valid(const struct audit_entry *entry, const struct audit_field *f)
{
	u32 list = entry->rule.listnr;
	switch (f->type) {
	case AUDIT_MSGTYPE:
		if (list != AUDIT_FILTER_EXCLUDE && list != AUDIT_FILTER_USER)
			return -EINVAL;
		break;
	case AUDIT_FSTYPE:
		if (list != AUDIT_FILTER_FS)
			return -EINVAL;
		break;
	}
	// The filesystem list takes nothing but the filesystem type and a key.
	if (list == AUDIT_FILTER_FS && f->type != AUDIT_FSTYPE && f->type != AUDIT_FILTERKEY)
		return -EINVAL;

	switch (f->type) {
	case AUDIT_ARG0:
	case AUDIT_ARG1:
	case AUDIT_ARG2:
	case AUDIT_ARG3:
	case AUDIT_PERS:
	case AUDIT_DEVMINOR:
		// every operator
		break;
	case AUDIT_PID:
	case AUDIT_UID:
	case AUDIT_EUID:
	case AUDIT_SUID:
	case AUDIT_FSUID:
	case AUDIT_GID:
	case AUDIT_EGID:
	case AUDIT_SGID:
	case AUDIT_FSGID:
	case AUDIT_LOGINUID:
	case AUDIT_MSGTYPE:
	case AUDIT_SUBJ_SEN:
	case AUDIT_SUBJ_CLR:
	case AUDIT_PPID:
	case AUDIT_OBJ_LEV_LOW:
	case AUDIT_OBJ_LEV_HIGH:
	case AUDIT_SESSIONID:
	case AUDIT_DEVMAJOR:
	case AUDIT_INODE:
	case AUDIT_EXIT:
	case AUDIT_SUCCESS:
	case AUDIT_OBJ_UID:
	case AUDIT_OBJ_GID:
	case AUDIT_SADDR_FAM:
		// Bit tests make no sense for ids, numbers in order and levels, but the ordering operators
		// do.
		if (f->op == Audit_bitmask || f->op == Audit_bittest)
			return -EINVAL;
		break;
	case AUDIT_ARCH:
	case AUDIT_SUBJ_USER:
	case AUDIT_SUBJ_ROLE:
	case AUDIT_SUBJ_TYPE:
	case AUDIT_OBJ_USER:
	case AUDIT_OBJ_ROLE:
	case AUDIT_OBJ_TYPE:
	case AUDIT_LOGINUID_SET:
	case AUDIT_FSTYPE:
	case AUDIT_WATCH:
	case AUDIT_PERM:
	case AUDIT_DIR:
	case AUDIT_FILETYPE:
	case AUDIT_FIELD_COMPARE:
	case AUDIT_EXE:
	case AUDIT_FILTERKEY:
		// These compare as the same or different, with no order between values.
		if (f->op != Audit_equal && f->op != Audit_not_equal)
			return -EINVAL;
		break;
	// Unknown types stop here, so a new field type has to join one of the operator groups above
	// before a rule can use it.
	default:
		return -EINVAL;
	}

	switch (f->type) {
	case AUDIT_LOGINUID_SET:
		if (f->val > 1)
			return -EINVAL;
		break;
	case AUDIT_PERM:
		// A permission is a mask of four bits: 15 passes, 16 is refused.
		if (f->val & ~15U)
			return -EINVAL;
		break;
	case AUDIT_FILETYPE:
		if (f->val & ~(u32)S_IFMT)
			return -EINVAL;
		break;
	case AUDIT_FIELD_COMPARE:
		if (f->val < AUDIT_COMPARE_UID_TO_OBJ_UID || f->val > AUDIT_MAX_FIELD_COMPARE)
			return -EINVAL;
		break;
	case AUDIT_SADDR_FAM:
		if (f->val >= AUDIT_NR_ADDRESS_FAMILIES)
			return -EINVAL;
		break;
	}
	return 0;
}

// A string of len bytes from the rule's buffer, NUL-terminated, advancing over it.
char *audit_unpack_string(const char **bufp, size_t *remain, size_t len)
{
	// The length comes from the sender, so it is held against the bytes left before anything is
	// read. An empty string is refused too.
	if (!len || len > *remain)
		return static_cast<char *>(ERR_PTR(-EINVAL));
	if (len > AUDIT_MAX_STRING)
		return static_cast<char *>(ERR_PTR(-ENAMETOOLONG));
	// The rule keeps its strings terminated: one that holds a NUL would be kept and listed
	// shorter than it was sent, as a different rule.
	if (memchr(*bufp, 0, len))
		return static_cast<char *>(ERR_PTR(-EINVAL));
	auto *str = static_cast<char *>(kmalloc(len + 1, GFP_KERNEL));
	if (!str)
		return static_cast<char *>(ERR_PTR(-ENOMEM));
	memcpy(str, *bufp, len);
	str[len] = 0;
	*bufp += len;
	*remain -= len;
	return str;
}

} // namespace

// Only memory and references go here: deleted rules are freed from an RCU callback.
extern "C" void audit_free_rule(struct audit_entry *e)
{
	struct audit_krule *r = &e->rule;
	if (r->watch)
		audit_put_watch(r->watch);
	if (r->exe)
		audit_exe_mark_release(r->exe);
	if (r->fields) {
		for (u32 i = 0; i < r->field_count; i++) {
			struct audit_field *f = &r->fields[i];
			// The key, watch and program mark hang on the rule and are released once above or
			// below; only module fields own memory of their own.
			if (is_lsm_field(f->type)) {
				kfree(f->lsm_str);
				security_audit_rule_free(f->lsm_rule);
			}
		}
	}
	kfree(r->fields);
	kfree(r->filterkey);
	kfree(e);
}

extern "C" void audit_free_rule_rcu(struct rcu_head *head)
{
	audit_free_rule(container_of(head, struct audit_entry, rcu));
}

namespace {

// Returns an entry with zeroed fields and self-linked list heads, or an error pointer. The caller
// picks the allocation flags because audit_dupe_rule also runs from file events, where an
// allocation must not enter the filesystem again.
struct audit_entry *audit_alloc_entry(u32 field_count, gfp_t gfp)
{
	auto *entry = static_cast<struct audit_entry *>(kzalloc(sizeof(struct audit_entry), gfp));
	if (!entry)
		return static_cast<struct audit_entry *>(ERR_PTR(-ENOMEM));
	struct audit_krule *r = &entry->rule;
	INIT_LIST_HEAD(&entry->list);
	INIT_LIST_HEAD(&r->list);
	INIT_LIST_HEAD(&r->rlist);
	// A rule without fields still gets one slot, so a null pointer here means nothing but a failed
	// allocation.
	r->fields = static_cast<struct audit_field *>(kcalloc(field_count ? field_count : 1, sizeof(struct audit_field), gfp));
	if (!r->fields) {
		kfree(entry);
		return static_cast<struct audit_entry *>(ERR_PTR(-ENOMEM));
	}
	return entry;
}

// A rule that never reached the lists: its program mark goes with it, and the tree made from
// its path, which only a listed rule shares.
void audit_discard_rule(struct audit_entry *e)
{
	// The mark is detached first, while the rule still has its reference; audit_free_rule then
	// releases that reference.
	audit_exe_mark_detach_rule(&e->rule);
	if (e->rule.tree) {
		audit_put_tree(e->rule.tree);
		e->rule.tree = nullptr;
	}
	audit_free_rule(e);
}

// Builds an unlisted rule from the wire form. Fixed parts are checked first, then each field is
// read in turn, with its string taken from the buffer in field order. The first error ends the
// loop, and audit_discard_rule undoes what was built. The result is an entry owned by the caller,
// or an error pointer.
struct audit_entry *audit_data_to_entry(const struct audit_rule_data *data, size_t datasz)
{
	// The first test must come first: with a message shorter than the header, the subtraction in
	// the second would wrap to a huge number.
	if (datasz < sizeof(*data) || data->buflen > datasz - sizeof(*data))
		return static_cast<struct audit_entry *>(ERR_PTR(-EINVAL));

	// The flags word carries the list number together with the prepend bit, so the bit is taken
	// off before the number is compared.
	u32 listnr = data->flags & ~AUDIT_FILTER_PREPEND;
	switch (listnr) {
	case AUDIT_FILTER_USER:
	case AUDIT_FILTER_TASK:
	case AUDIT_FILTER_EXIT:
	case AUDIT_FILTER_EXCLUDE:
	case AUDIT_FILTER_FS:
		break;
	case AUDIT_FILTER_ENTRY:
		pr_err("AUDIT_FILTER_ENTRY is deprecated\n");
		return static_cast<struct audit_entry *>(ERR_PTR(-EINVAL));
	default:
		return static_cast<struct audit_entry *>(ERR_PTR(-EINVAL));
	}
	if (data->action == AUDIT_POSSIBLE) {
		pr_err("AUDIT_POSSIBLE is deprecated\n");
		return static_cast<struct audit_entry *>(ERR_PTR(-EINVAL));
	}
	// The field count is bounded here because the loops below use it to index the message's fixed
	// arrays.
	if ((data->action != AUDIT_NEVER && data->action != AUDIT_ALWAYS) || data->field_count > AUDIT_MAX_FIELDS)
		return static_cast<struct audit_entry *>(ERR_PTR(-EINVAL));

	struct audit_entry *entry = audit_alloc_entry(data->field_count, GFP_KERNEL);
	if (IS_ERR(entry))
		return entry;
	struct audit_krule *r = &entry->rule;
	r->flags = data->flags & AUDIT_FILTER_PREPEND;
	r->listnr = listnr;
	r->action = data->action;
	// Set before the fields are read, so that audit_free_rule walks the whole array after an
	// error. Fields not yet reached are still zero from kcalloc and own nothing.
	r->field_count = data->field_count;
	memcpy(r->mask, data->mask, sizeof(r->mask));
	// The top bits of the mask name whole classes of calls.
	for (int cls = 0; cls < AUDIT_SYSCALL_CLASSES; cls++) {
		// Class 0 is the highest bit of the mask, class 1 the one below it, and so on down.
		// audit_register_class refuses call numbers in this range, so a class bit cannot also be a
		// class's call.
		int bit = AUDIT_BITMASK_SIZE * 32 - cls - 1;
		u32 *p = &r->mask[AUDIT_WORD(bit)];
		u32 b = AUDIT_BIT(bit);
		if (!(*p & b))
			continue;
		*p &= ~b;
		// The class bit is gone either way; an unregistered class adds no calls. Since the mask is
		// kept expanded, a rule sent by class compares equal to one that names the same calls
		// singly.
		if (classes[cls])
			for (int i = 0; i < AUDIT_BITMASK_SIZE; i++)
				r->mask[i] |= classes[cls][i];
	}

	const char *bufp = data->buf;
	size_t remain = data->buflen;
	int err = 0;
	for (u32 i = 0; i < data->field_count && !err; i++) {
		struct audit_field *f = &r->fields[i];
		f->op = audit_to_op(data->fieldflags[i] & AUDIT_OPERATORS);
		f->type = data->fields[i];
		// A module's field holds its string and compiled rule where others hold the value;
		// they stay empty until the string is taken, so a refusal frees nothing else.
		if (is_lsm_field(f->type)) {
			f->lsm_str = nullptr;
			f->lsm_rule = nullptr;
		} else {
			f->val = data->values[i];
		}
		// Past this point f->op is an index below Audit_bad, which audit_krule_to_data relies on
		// when it indexes audit_ops. Stray flag bits are refused rather than dropped.
		if (f->op == Audit_bad || data->fieldflags[i] & ~AUDIT_OPERATORS) {
			err = -EINVAL;
			break;
		}
		// A test against the unset login uid is a test of whether it is set at all.
		if (f->type == AUDIT_LOGINUID && f->val == AUDIT_UID_UNSET) {
			f->type = AUDIT_LOGINUID_SET;
			f->val = 0;
			// Lets audit_krule_to_data list the test in the form it was sent. It also takes part
			// in audit_compare_rule, so this rule and one sent as a plain "is set" test count as
			// different.
			r->pflags |= AUDIT_LOGINUID_LEGACY;
		}
		// Runs after the conversion, so the stricter type decides: "login uid less than unset" has
		// become a less-than on AUDIT_LOGINUID_SET, which takes only equal and not equal, and is
		// refused.
		err = audit_field_valid(entry, f);
		if (err)
			break;

		// Read from the message and not from the field, because a module's field has not stored
		// it.
		u32 len = data->values[i];
		if (is_uid_field(f->type)) {
			f->uid = make_kuid(current_user_ns(), f->val);
			if (!uid_valid(f->uid))
				err = -EINVAL;
		} else if (is_gid_field(f->type)) {
			f->gid = make_kgid(current_user_ns(), f->val);
			if (!gid_valid(f->gid))
				err = -EINVAL;
		} else if (is_string_field(f->type)) {
			// Strings lie back to back without terminators. With lengths 5 and 3, the first takes
			// bytes 0 to 4 and the second bytes 5 to 7, so the order of the fields decides who
			// gets which bytes.
			char *str = audit_unpack_string(&bufp, &remain, len);
			if (IS_ERR(str)) {
				err = (int)PTR_ERR(str);
				break;
			}
			// Sums the string lengths without terminators; audit_krule_to_data sizes its buffer by
			// this sum.
			r->buflen += len;
			if (is_lsm_field(f->type)) {
				f->lsm_str = str;
				f->lsm_rule = nullptr;
				err = security_audit_rule_init(f->type, f->op, str, &f->lsm_rule);
				// A rule the policy does not know yet may become valid after a load.
				if (err == -EINVAL) {
					pr_warn("audit rule for LSM '%s' is invalid\n", str);
					err = 0;
				}
			} else if (f->type == AUDIT_FILTERKEY) {
				// One key per rule. On refusal the string is freed here, since the rule has not
				// taken it.
				if (r->filterkey || len > AUDIT_MAX_KEY_LEN) {
					kfree(str);
					err = -EINVAL;
				} else {
					r->filterkey = str;
				}
			} else if (f->type == AUDIT_WATCH) {
				// On success the watch keeps str as its path and frees it with its last reference;
				// on failure str is still ours. The program and directory branches follow the same
				// split.
				err = audit_watch_from_path(r, str, (int)len, f->op);
				if (err)
					kfree(str);
			} else if (f->type == AUDIT_EXE) {
				// A second program field is refused before a mark is made, as r->exe has room for
				// one.
				struct audit_fsnotify_mark *m =
					r->exe ? static_cast<struct audit_fsnotify_mark *>(ERR_PTR(-EINVAL))
					       : audit_exe_mark_create(r, str, (int)len);
				if (IS_ERR(m)) {
					kfree(str);
					err = (int)PTR_ERR(m);
				} else {
					r->exe = m;
				}
			} else {
				err = audit_tree_from_path(r, str, f->op);
				if (err)
					kfree(str);
			}
		} else if (f->type == AUDIT_INODE) {
			// A watched name's rule lives on its watch's inode list, not this one.
			if (r->watch)
				err = -EINVAL;
			r->inode_f = f;
		} else if (f->type == AUDIT_ARCH) {
			r->arch_f = f;
		}
	}
	if (!err && r->inode_f && r->inode_f->op == Audit_not_equal)
		r->inode_f = nullptr;
	if (err) {
		audit_discard_rule(entry);
		return static_cast<struct audit_entry *>(ERR_PTR(err));
	}
	return entry;
}

// Two rules are the same when their fixed parts, their fields in the same order and their call
// masks agree. Strings are compared by content. The priority is left out, so a request can find a
// listed rule without knowing its place.
bool audit_compare_rule(const struct audit_krule *a, const struct audit_krule *b)
{
	if (a->flags != b->flags || a->pflags != b->pflags || a->listnr != b->listnr ||
	    a->action != b->action || a->field_count != b->field_count)
		return false;
	for (u32 i = 0; i < a->field_count; i++) {
		const struct audit_field *fa = &a->fields[i], *fb = &b->fields[i];
		if (fa->type != fb->type || fa->op != fb->op)
			return false;
		if (is_lsm_field(fa->type)) {
			if (strcmp(fa->lsm_str, fb->lsm_str))
				return false;
		} else if (fa->type == AUDIT_FILTERKEY) {
			if (strcmp(a->filterkey, b->filterkey))
				return false;
		} else if (fa->type == AUDIT_WATCH) {
			if (strcmp(audit_watch_path(a->watch), audit_watch_path(b->watch)))
				return false;
		} else if (fa->type == AUDIT_EXE) {
			if (strcmp(audit_exe_mark_path(a->exe), audit_exe_mark_path(b->exe)))
				return false;
		} else if (fa->type == AUDIT_DIR) {
			if (strcmp(audit_tree_path(a->tree), audit_tree_path(b->tree)))
				return false;
		} else if (fa->val != fb->val) {
			return false;
		}
	}
	return !memcmp(a->mask, b->mask, sizeof(a->mask));
}

// The list on which matching looks for a rule without a watch: the bucket of its inode number if
// it has an inode field to hash by, else its filter's list.
struct list_head *audit_match_list(struct audit_entry *e)
{
	if (e->rule.inode_f)
		return &audit_inode_hash[audit_hash_ino(e->rule.inode_f->val)];
	return &audit_filter_list[e->rule.listnr];
}

// Finds a listed rule equal to the given one, and gives in *p the list it belongs on. For a watch
// *p is null, so a caller that wants to insert must work the bucket out itself. Needs the filter
// mutex.
struct audit_entry *audit_find_rule(struct audit_entry *entry, struct list_head **p)
{
	struct audit_entry *e;
	// A watch's inode is not known before it is attached: any inode list may hold the rule.
	if (entry->rule.watch) {
		*p = nullptr;
		for (auto &list : audit_inode_hash)
			list_for_each_entry(e, &list, list) {
				if (audit_compare_rule(&entry->rule, &e->rule))
					return e;
			}
		return nullptr;
	}
	*p = audit_match_list(entry);
	list_for_each_entry(e, *p, list) {
		if (audit_compare_rule(&entry->rule, &e->rule))
			return e;
	}
	return nullptr;
}

// Whether the rule can match a call that sends a signal.
bool audit_match_signal(const struct audit_krule *r)
{
	if (r->listnr == AUDIT_FILTER_USER || r->listnr == AUDIT_FILTER_EXCLUDE || r->listnr == AUDIT_FILTER_FS)
		return false;
	static const int signal_classes[] = {AUDIT_CLASS_SIGNAL, AUDIT_CLASS_SIGNAL_32};
	for (int cls : signal_classes) {
		if (!classes[cls])
			continue;
		// One shared bit is enough: a rule on many calls counts if a single one of them is in a
		// signal class.
		for (int i = 0; i < AUDIT_BITMASK_SIZE; i++)
			if (r->mask[i] & classes[cls][i])
				return true;
	}
	return false;
}

bool audit_is_syscall_rule(const struct audit_krule *r)
{
	return r->listnr != AUDIT_FILTER_USER && r->listnr != AUDIT_FILTER_EXCLUDE && r->listnr != AUDIT_FILTER_FS;
}

// Takes a built rule into the lists: look for an equal one, attach the watch or tree, look again,
// give a priority, insert, count. On success the lists own the entry; on error it stays with the
// caller, who must discard it.
int audit_add_rule(struct audit_entry *entry)
{
	struct list_head *list;
	mutex_lock(&audit_filter_mutex);
	if (audit_find_rule(entry, &list)) {
		mutex_unlock(&audit_filter_mutex);
		return -EEXIST;
	}
	struct audit_krule *r = &entry->rule;
	if (r->watch) {
		// The filter mutex is let go around the path lookup; another caller may add the
		// same rule meanwhile.
		int err = audit_watch_attach_rule(r, &list);
		// The entry is attached but not yet on a matching list, so this search cannot find the
		// entry itself.
		if (!err && audit_find_rule(entry, &list)) {
			audit_watch_detach_rule(r);
			err = -EEXIST;
		}
		if (err) {
			mutex_unlock(&audit_filter_mutex);
			return err;
		}
		// The search above set list to null for a watch. The bucket is taken from the watch now
		// attached, which may be one shared with another rule.
		list = &audit_inode_hash[audit_hash_ino((u32)audit_watch_ino(r->watch))];
	} else if (r->tree) {
		// The same: the mutex is let go while the tree's mounts are tagged.
		int err = audit_tree_attach_rule(r);
		// For a tree rule the search also sets list again, to the place where the entry is
		// inserted below.
		if (!err && audit_find_rule(entry, &list)) {
			audit_tree_detach_rule(r);
			err = -EEXIST;
		}
		if (err) {
			mutex_unlock(&audit_filter_mutex);
			return err;
		}
	}
	if (r->listnr == AUDIT_FILTER_EXIT)
		r->prio = (r->flags & AUDIT_FILTER_PREPEND) ? ++prio_high : --prio_low;
	else
		r->prio = ~0ULL;
	// Both lists get the rule at the same end, so the listing order follows the matching order.
	// The priority has to be set before this, because list_add_rcu shows the rule to walkers that
	// take no lock.
	if (r->flags & AUDIT_FILTER_PREPEND) {
		list_add(&r->list, &audit_rules_list[r->listnr]);
		list_add_rcu(&entry->list, list);
		// The bit tells where to insert and means nothing afterwards. A listed rule is held and
		// reported without it.
		r->flags &= ~AUDIT_FILTER_PREPEND;
	} else {
		list_add_tail(&r->list, &audit_rules_list[r->listnr]);
		list_add_tail_rcu(&entry->list, list);
	}
	if (audit_is_syscall_rule(r))
		audit_n_rules++;
	if (audit_match_signal(r))
		audit_signals++;
	mutex_unlock(&audit_filter_mutex);
	return 0;
}

// The entry passed in is a pattern to search by. The listed rule that equals it is removed; the
// pattern stays with the caller.
int audit_del_rule(struct audit_entry *entry)
{
	struct list_head *list;
	mutex_lock(&audit_filter_mutex);
	struct audit_entry *e = audit_find_rule(entry, &list);
	if (!e) {
		mutex_unlock(&audit_filter_mutex);
		return -ENOENT;
	}
	audit_del_rule_locked(e);
	mutex_unlock(&audit_filter_mutex);
	return 0;
}

// Records a request and its result, 1 for success and 0 for failure. It may sleep in GFP_KERNEL,
// and audit_rule_change calls it after the filter mutex is released.
void audit_log_rule_change(const char *action, struct audit_krule *rule, int res)
{
	if (!audit_enabled)
		return;
	struct audit_buffer *ab = audit_log_start(audit_context(), GFP_KERNEL, AUDIT_CONFIG_CHANGE);
	if (!ab)
		return;
	audit_log_session_info(ab);
	audit_log_task_context(ab);
	audit_log_format(ab, " op=%s", action);
	audit_log_key(ab, rule->filterkey);
	audit_log_format(ab, " list=%d res=%d", (int)rule->listnr, res);
	audit_log_end(ab);
}

// The rule as user space sent it: operators in their wire form, strings back in the buffer,
// a converted unset-login-uid test as the login-uid test it was.
struct audit_rule_data *audit_krule_to_data(const struct audit_krule *r, size_t *size)
{
	*size = sizeof(struct audit_rule_data) + r->buflen;
	// The room for strings is r->buflen, so each string must still have the length it was unpacked
	// with. The zeroed memory also lets data->buflen be summed up from 0 below.
	auto *data = static_cast<struct audit_rule_data *>(kzalloc(*size, GFP_KERNEL));
	if (!data)
		return nullptr;
	data->flags = r->flags | r->listnr;
	data->action = r->action;
	data->field_count = r->field_count;
	char *bufp = data->buf;
	for (u32 i = 0; i < r->field_count; i++) {
		const struct audit_field *f = &r->fields[i];
		data->fields[i] = f->type;
		data->fieldflags[i] = audit_ops[f->op];
		const char *str = nullptr;
		if (is_lsm_field(f->type))
			str = f->lsm_str;
		else if (f->type == AUDIT_FILTERKEY)
			str = r->filterkey;
		else if (f->type == AUDIT_WATCH)
			str = audit_watch_path(r->watch);
		else if (f->type == AUDIT_EXE)
			str = audit_exe_mark_path(r->exe);
		else if (f->type == AUDIT_DIR)
			str = audit_tree_path(r->tree);
		// The value of a string field goes back to being its length, and the bytes are laid end to
		// end without terminators, as audit_unpack_string expects them.
		if (str) {
			size_t n = strlen(str);
			memcpy(bufp, str, n);
			bufp += n;
			data->values[i] = (u32)n;
			data->buflen += (u32)n;
		} else if (f->type == AUDIT_LOGINUID_SET && (r->pflags & AUDIT_LOGINUID_LEGACY) && !f->val) {
			data->fields[i] = AUDIT_LOGINUID;
			data->values[i] = AUDIT_UID_UNSET;
		} else {
			data->values[i] = f->val;
		}
	}
	memcpy(data->mask, r->mask, sizeof(data->mask));
	return data;
}

} // namespace

// Applies the same two tests as audit_add_rule. To be called once for a listed rule that goes for
// good; a rule replaced by its copy keeps its counts, since the copy has the same list and mask.
extern "C" void audit_rule_forget_counts(const struct audit_krule *r)
{
	if (audit_is_syscall_rule(r))
		audit_n_rules--;
	if (audit_match_signal(r))
		audit_signals--;
}

// Filter mutex held, and the rule must be listed. Detaching the watch takes the rule off the
// watch's list, but its reference stays until audit_free_rule runs.
extern "C" void audit_del_rule_locked(struct audit_entry *e)
{
	struct audit_krule *r = &e->rule;
	audit_rule_forget_counts(r);
	if (r->watch)
		audit_watch_detach_rule(r);
	if (r->tree)
		audit_tree_detach_rule(r);
	audit_exe_mark_detach_rule(r);
	// Walkers without the lock may still stand on this entry. list_del_rcu leaves its forward link
	// usable for them, and the memory goes after a grace period.
	list_del_rcu(&e->list);
	list_del(&r->list);
	call_rcu(&e->rcu, audit_free_rule_rcu);
}

// Makes an unlisted copy for audit_update_watch. The copy has its own strings and module rules, a
// further reference on the old watch, and takes over the tree place and program mark. Those two
// move last, so that a failed copy leaves them with the old rule.
extern "C" struct audit_entry *audit_dupe_rule(const struct audit_krule *old)
{
	struct audit_entry *entry = audit_alloc_entry(old->field_count, GFP_NOFS);
	if (IS_ERR(entry))
		return entry;
	struct audit_krule *r = &entry->rule;
	r->pflags = old->pflags;
	r->flags = old->flags;
	r->listnr = old->listnr;
	r->action = old->action;
	memcpy(r->mask, old->mask, sizeof(r->mask));
	// The old priority is kept, so that replacing the rule does not change its rank among the exit
	// rules.
	r->prio = old->prio;
	r->buflen = old->buflen;
	r->field_count = old->field_count;
	int err = 0;
	for (u32 i = 0; i < old->field_count; i++) {
		struct audit_field *f = &r->fields[i];
		*f = old->fields[i];
		if (is_lsm_field(f->type)) {
			// The struct copy brought over the old rule's pointers. They are overwritten at once,
			// or freeing a failed copy would free what the old rule still owns.
			f->lsm_rule = nullptr;
			f->lsm_str = kstrdup(old->fields[i].lsm_str, GFP_NOFS);
			if (!f->lsm_str) {
				err = -ENOMEM;
			} else if (security_audit_rule_init(f->type, f->op, f->lsm_str, &f->lsm_rule) == -EINVAL) {
				pr_warn("audit rule for LSM '%s' is invalid\n", f->lsm_str);
			}
		}
		// These pointers lead into the fields array, so they are translated by index: if the old
		// one is &old->fields[2], the copy gets &r->fields[2]. Copied as they are, they would
		// dangle once the old rule is freed.
		if (old->arch_f == &old->fields[i])
			r->arch_f = f;
		if (old->inode_f == &old->fields[i])
			r->inode_f = f;
	}
	if (!err && old->filterkey && !(r->filterkey = kstrdup(old->filterkey, GFP_NOFS)))
		err = -ENOMEM;
	if (old->watch) {
		// Taken even after an error, since audit_free_rule puts it. On success audit_update_watch
		// puts it when it points the copy at the new watch.
		audit_get_watch(old->watch);
		r->watch = old->watch;
	}
	// A tree is shared, not counted: the copy takes the rule's place on its list.
	if (!err && old->tree) {
		r->tree = old->tree;
		list_replace_init(const_cast<struct list_head *>(&old->rlist), &r->rlist);
	}
	if (err) {
		audit_free_rule(entry);
		return static_cast<struct audit_entry *>(ERR_PTR(err));
	}
	// The program's mark serves the copy from now on.
	if (old->exe)
		audit_exe_mark_hand_over(const_cast<struct audit_krule *>(old), r);
	return entry;
}

// Logs a change made by the kernel itself when a watched path goes. It runs with the filter mutex
// held in a file event, hence GFP_NOFS.
extern "C" void audit_log_path_rule_change(const struct audit_krule *rule, const char *op, const char *prefix,
					   const char *path)
{
	if (!audit_enabled)
		return;
	struct audit_buffer *ab = audit_log_start(audit_context(), GFP_NOFS, AUDIT_CONFIG_CHANGE);
	if (!ab)
		return;
	audit_log_session_info(ab);
	audit_log_format(ab, " op=%s%s", op, prefix);
	audit_log_untrustedstring(ab, path);
	audit_log_key(ab, rule->filterkey);
	audit_log_format(ab, " list=%d res=1", (int)rule->listnr);
	audit_log_end(ab);
}

// Adds or deletes the rule described by a message, logs the outcome and returns 0 or a negative
// error. A message that cannot be turned into a rule returns early, without a log record.
extern "C" int audit_rule_change(int type, int seq, void *data, size_t datasz)
{
	(void)seq;
	if (type != AUDIT_ADD_RULE && type != AUDIT_DEL_RULE) {
		WARN_ON(1);
		return -EINVAL;
	}
	struct audit_entry *entry = audit_data_to_entry(static_cast<const struct audit_rule_data *>(data), datasz);
	if (IS_ERR(entry))
		return (int)PTR_ERR(entry);
	int err;
	if (type == AUDIT_ADD_RULE) {
		err = audit_add_rule(entry);
		audit_log_rule_change("add_rule", &entry->rule, !err);
	} else {
		err = audit_del_rule(entry);
		audit_log_rule_change("remove_rule", &entry->rule, !err);
	}
	// After a successful add the entry belongs to the lists. Otherwise it was refused, or was the
	// pattern of a deletion, and goes here.
	if (err || type == AUDIT_DEL_RULE)
		audit_discard_rule(entry);
	return err;
}

// Passes each listed rule to fn in its wire form and returns how many were passed. The buffer is
// freed after the call, so fn must copy what it keeps. The filter mutex is held throughout, so fn
// must not take it.
extern "C" int audit_list_rules_each(int (*fn)(void *arg, const struct audit_rule_data *rule, size_t size),
				     void *arg)
{
	int n = 0, err = 0;
	mutex_lock(&audit_filter_mutex);
	for (int i = 0; i < AUDIT_NR_FILTERS && !err; i++) {
		struct audit_krule *r;
		list_for_each_entry(r, &audit_rules_list[i], list) {
			size_t size;
			struct audit_rule_data *data = audit_krule_to_data(r, &size);
			if (!data) {
				err = -ENOMEM;
				break;
			}
			// A nonzero result stops both loops and is returned as it is, in place of the count.
			err = fn(arg, data, size);
			kfree(data);
			if (err)
				break;
			n++;
		}
	}
	mutex_unlock(&audit_filter_mutex);
	return err ? err : n;
}

extern "C" int audit_comparator(u32 left, u32 op, u32 right)
{
	switch (op) {
	case Audit_equal:
		return left == right;
	case Audit_not_equal:
		return left != right;
	case Audit_lt:
		return left < right;
	case Audit_le:
		return left <= right;
	case Audit_gt:
		return left > right;
	case Audit_ge:
		return left >= right;
	case Audit_bitmask:
		// True if the two share a bit: 6 and 3 share bit 2, so this gives 1.
		return (left & right) != 0;
	case Audit_bittest:
		// True if left has all bits of right: for 6 and 3 the common part is 2, not 3, so this
		// gives 0.
		return (left & right) == right;
	default:
		return 0;
	}
}

extern "C" int audit_compare_value(u32 left, u32 op, u32 right) { return audit_comparator(left, op, right); }

extern "C" int audit_uid_comparator(kuid_t left, u32 op, kuid_t right)
{
	return audit_comparator(__kuid_val(left), op, __kuid_val(right));
}

extern "C" int audit_compare_uid(kuid_t uid, u32 op, kuid_t ruid) { return audit_uid_comparator(uid, op, ruid); }

extern "C" int audit_gid_comparator(kgid_t left, u32 op, kgid_t right)
{
	return audit_comparator(__kgid_val(left), op, __kgid_val(right));
}

extern "C" int audit_compare_gid(kgid_t gid, u32 op, kgid_t rgid) { return audit_gid_comparator(gid, op, rgid); }

// Length of the path up to and including the slash before its last component. For "/etc/passwd"
// the scan stops at the slash at index 4 and gives 5; "/" gives 1, and a name without a slash
// gives 0.
extern "C" int audit_parent_len(const char *path)
{
	int plen = (int)strlen(path);
	if (plen == 0)
		return 0;
	// Trailing slashes do not make a component.
	int p = plen - 1;
	while (p > 0 && path[p] == '/')
		p--;
	while (p >= 0 && path[p] != '/')
		p--;
	return p + 1;
}

// Returns 0 when name is the last component of path, nonzero otherwise. For "passwd" and
// "/etc/passwd" the parent length is 5, and 11 - 5 equals the 6 bytes of the name, so those bytes
// are compared. AUDIT_NAME_FULL asks for the parent length to be worked out here.
extern "C" int audit_compare_last_name(const char *name, const char *path, int parentlen)
{
	int dlen = (int)strlen(name);
	int pathlen = (int)strlen(path);
	// Also keeps the comparison at the end from reading past the path.
	if (pathlen < dlen)
		return 1;
	int parent = parentlen == AUDIT_NAME_FULL ? audit_parent_len(path) : parentlen;
	if (pathlen - parent != dlen)
		return 1;
	return memcmp(path + parent, name, (size_t)dlen) != 0;
}

// Builds the bitmap of a class from a list of call numbers that must end with ~0U. The bitmap is
// put in its slot only when complete, so an error leaves the classes as they were. A slot already
// taken gives -EINVAL.
extern "C" int audit_register_class(int cls, const unsigned int *list)
{
	auto *p = static_cast<u32 *>(kcalloc(AUDIT_BITMASK_SIZE, sizeof(u32), GFP_KERNEL));
	if (!p)
		return -ENOMEM;
	for (; *list != ~0U; list++) {
		unsigned int n = *list;
		// The top AUDIT_SYSCALL_CLASSES bits of a mask name classes, so a call number may not
		// reach into them.
		if (n >= AUDIT_BITMASK_SIZE * 32 - AUDIT_SYSCALL_CLASSES) {
			kfree(p);
			return -EINVAL;
		}
		p[AUDIT_WORD(n)] |= AUDIT_BIT(n);
	}
	if (cls < 0 || cls >= AUDIT_SYSCALL_CLASSES || classes[cls]) {
		kfree(p);
		return -EINVAL;
	}
	classes[cls] = p;
	return 0;
}

// An unknown or unregistered class, or a number beyond the bitmap, gives 0 like a call that is not
// in the class.
extern "C" int audit_class_has_syscall(int cls, unsigned int syscall)
{
	if (cls < 0 || cls >= AUDIT_SYSCALL_CLASSES || !classes[cls] || syscall >= AUDIT_BITMASK_SIZE * 32)
		return 0;
	return (classes[cls][AUDIT_WORD(syscall)] & AUDIT_BIT(syscall)) != 0;
}

// Tells whether a message is kept, 1, or dropped, 0. Rules are tried in list order against the
// current task and the message type, and the first whose fields all hold decides. With no match
// the message is kept.
extern "C" int audit_filter_list_match(int msgtype, int listtype)
{
	struct list_head *list = &audit_filter_list[listtype];
	if (list_empty(list))
		return 1;
	int ret = 1;
	rcu_read_lock();
	struct audit_entry *e;
	list_for_each_entry_rcu(e, list, list) {
		int result = 0;
		u32 i;
		for (i = 0; i < e->rule.field_count; i++) {
			struct audit_field *f = &e->rule.fields[i];
			switch (f->type) {
			case AUDIT_PID:
				result = audit_comparator((u32)task_tgid_nr(current), f->op, f->val);
				break;
			case AUDIT_UID:
				result = audit_uid_comparator(current_uid(), f->op, f->uid);
				break;
			case AUDIT_GID:
				result = audit_gid_comparator(current_gid(), f->op, f->gid);
				break;
			case AUDIT_LOGINUID:
				result = audit_uid_comparator(audit_get_loginuid(current), f->op, f->uid);
				break;
			case AUDIT_LOGINUID_SET:
				result = audit_comparator(uid_valid(audit_get_loginuid(current)), f->op, f->val);
				break;
			case AUDIT_MSGTYPE:
				result = audit_comparator((u32)msgtype, f->op, f->val);
				break;
			case AUDIT_SUBJ_USER:
			case AUDIT_SUBJ_ROLE:
			case AUDIT_SUBJ_TYPE:
			case AUDIT_SUBJ_SEN:
			case AUDIT_SUBJ_CLR:
				if (f->lsm_rule) {
					u32 sid = 0;
					security_task_getsecid(current, &sid);
					result = security_audit_rule_match(sid, f->type, f->op, f->lsm_rule);
				}
				break;
			default:
				goto out;
			}
			if (result < 0)
				goto out;
			if (!result)
				break;
		}
		// The index reaches the count when no field failed, which includes a rule with no fields,
		// whose result is still 0. On the exclude list a match drops the message whatever the
		// rule's action says.
		if (i == e->rule.field_count && result >= 0) {
			ret = (e->rule.action == AUDIT_NEVER || listtype == AUDIT_FILTER_EXCLUDE) ? 0 : 1;
			break;
		}
	}
out:
	rcu_read_unlock();
	return ret;
}
