// seombrifs: the file system through which user space loads the policy, switches enforcing
// mode, sets booleans, asks the security server for decisions, reads the policy back and
// reads the cache's statistics. The kernel keeps an internal mount whose "null" serves the
// descriptors an exec closes.
#include "objsec.h"
#include "ss/services.h"

#include <asm/page.h>
#include <ombri/audit.h>
#include <ombri/cpumask.h>
#include <ombri/dcache.h>
#include <ombri/errno.h>
#include <ombri/fs.h>
#include <ombri/fs_context.h>
#include <ombri/init.h>
#include <ombri/kdev_t.h>
#include <ombri/kobject.h>
#include <ombri/mount.h>
#include <ombri/mutex.h>
#include <ombri/path.h>
#include <ombri/printk.h>
#include <ombri/ratelimit.h>
#include <ombri/slab.h>
#include <ombri/sprintf.h>
#include <ombri/string.h>
#include <ombri/sysfs.h>
#include <ombri/uaccess.h>
#include <ombri/user_namespace.h>
#include <ombri/vmalloc.h>
#include <uapi/ombri/audit.h>

// Inode numbers carry data here: the high byte tells the kind of file and the low 24 bits, cut out
// with SEO_INO_MASK, hold the SID, boolean index, class and permission or capability. Number
// 0x01000005 is the initial context of SID 5. The read handlers need no other per-file state, so
// the numbering at creation and the decoding at read must change together.
#define SEOMBRI_MAGIC 0xf97cff8c
#define SEO_INITCON_INO_OFFSET 0x01000000
#define SEO_BOOL_INO_OFFSET 0x02000000
#define SEO_CLASS_INO_OFFSET 0x04000000
#define SEO_POLICYCAP_INO_OFFSET 0x08000000
#define SEO_INO_MASK 0x00ffffff
// One slot for the class's "index" file and 32 for its permissions, so that class and permission
// fit into one number.
#define SEO_PERMS_PER_CLASS 33
// 64 MiB, or 67108864 bytes; a larger write to "load" gets -EFBIG before any memory is taken.
#define SEO_POLICY_MAX (64UL << 20)

// Each value is also the position of the file in seombri_files, which is why 16 is skipped here
// and left empty there. SEO_INO_NEXT is the first number free for nodes made one by one.
enum seo_ino {
	SEO_ROOT_INO = 2,
	SEO_LOAD,
	SEO_ENFORCE,
	SEO_CONTEXT,
	SEO_ACCESS,
	SEO_CREATE,
	SEO_RELABEL,
	SEO_USER,
	SEO_POLICYVERS,
	SEO_COMMIT_BOOLS,
	SEO_MLS,
	SEO_DISABLE,
	SEO_MEMBER,
	SEO_CHECKREQPROT,
	SEO_REJECT_UNKNOWN = 17,
	SEO_DENY_UNKNOWN,
	SEO_STATUS,
	SEO_POLICY,
	SEO_VALIDATE_TRANS,
	SEO_INO_NEXT,
};

// In the order of the POLICYDB_CAP_ numbers, since the position of a name becomes the capability
// number in its inode.
const char *const seombri_policycap_names[POLICYDB_CAP_MAX] = {
	"network_peer_controls", "open_perms",	   "extended_socket_class",
	"always_check_network",	 "cgroup_seclabel", "nnp_nosuid_transition",
};

// Hangs off the superblock's s_fs_info. mutex covers the boolean arrays, the policy load that
// rebuilds them and the opening of "policy".
struct seombrifs_info {
	struct dentry *bool_dir;
	// The length of both arrays below; it goes to 0 whenever they are dropped, so an index check
	// against it also covers the time without arrays.
	unsigned int bool_num;
	char **bool_pending_names;
	// Values written to the boolean files wait here and take effect only when
	// "commit_pending_bools" is written.
	int *bool_pending_values;
	struct dentry *class_dir;
	unsigned long last_class_ino;
	struct dentry *policycap_dir;
	unsigned long last_ino;
	struct mutex mutex;
	// Set while a descriptor holds a copy of the policy image; a second open meanwhile gets
	// -EBUSY.
	bool policy_opened;
	struct seombri_module_state *state;
};

namespace {

// Two separate limits, so that a burst of failed loads cannot use up the warnings about unlabelled
// booleans.
DEFINE_RATELIMIT_STATE(seo_load_rs, DEFAULT_RATELIMIT_INTERVAL, DEFAULT_RATELIMIT_BURST);
DEFINE_RATELIMIT_STATE(seo_bool_rs, DEFAULT_RATELIMIT_INTERVAL, DEFAULT_RATELIMIT_BURST);

struct vfsmount *seombrifs_mount;
struct vfsmount *seombri_null_mount;
struct path seombri_null;

struct seombrifs_info *fsi_of(const struct file *file)
{
	return (struct seombrifs_info *)file_inode(file)->i_sb->s_fs_info;
}

// 0 when the current task's SID holds perm on the security initial SID, otherwise the error to
// hand back to the writer or reader.
int security_check(u32 perm)
{
	return avc_check(current_sid(), SECINITSID_SECURITY, SECCLASS_SECURITY, perm, nullptr);
}

ssize_t read_text(char __user *buf, size_t count, loff_t *ppos, const char *fmt, long v)
{
	// 32 bytes are ample: a 64-bit long takes at most 20 characters and the NUL.
	char tmp[32];
	int len = snprintf(tmp, sizeof(tmp), fmt, v);
	return simple_read_from_buffer(buf, count, ppos, tmp, len);
}

// The rules of the small write files: under a page, at position 0, a NUL-terminated copy.
char *small_write_copy(const char __user *buf, size_t count, loff_t *ppos)
{
	// With 4096-byte pages 4095 bytes are the most accepted, which leaves room for the NUL in one
	// page.
	if (count >= PAGE_SIZE)
		return (char *)ERR_PTR(-ENOMEM);
	if (*ppos != 0)
		return (char *)ERR_PTR(-EINVAL);
	// The caller frees the copy with kfree; a failed copy comes back as an error pointer like the
	// refusals above.
	return (char *)memdup_user_nul(buf, count);
}

/* ---- load, enforce and the flags ---- */

int seo_make_policy_nodes(struct seombrifs_info *fsi);

// Takes a whole policy image in one write at position 0. The mutex is held from the permission
// check until the nodes are rebuilt, so boolean reads, writes and commits see either the old
// arrays or the new ones.
ssize_t seo_write_load(struct file *file, const char __user *buf, size_t count, loff_t *ppos)
{
	struct seombrifs_info *fsi = fsi_of(file);
	ssize_t length;
	void *data = nullptr;

	mutex_lock(&fsi->mutex);
	length = security_check(SECURITY__LOAD_POLICY);
	if (length)
		goto out;
	length = -EINVAL;
	if (*ppos != 0)
		goto out;
	length = -EFBIG;
	if (count > SEO_POLICY_MAX)
		goto out;
	length = -ENOMEM;
	// An empty write still gets a one-byte buffer, so a null result can only mean that memory ran
	// out; the empty image is left for the installer to judge.
	data = vmalloc(count ? count : 1);
	if (!data)
		goto out;
	length = -EFAULT;
	if (copy_from_user(data, buf, count) != 0)
		goto out;
	// From a successful return on the new policy is in force, and nothing below takes it back.
	length = security_install_policy(fsi->state, data, count);
	if (length) {
		if (__ratelimit(&seo_load_rs))
			pr_warn("SEOmbri: failed to load policy\n");
		goto out;
	}
	// A failure here becomes the result of the write although the policy stays loaded; the audit
	// record is written in both cases.
	length = seo_make_policy_nodes(fsi);
	if (!length)
		length = (ssize_t)count;
	audit_log(audit_context(), GFP_KERNEL, AUDIT_MAC_POLICY_LOAD, "auid=%u ses=%u lsm=seombri res=1",
		  from_kuid(&init_user_ns, audit_get_loginuid(current)), audit_get_sessionid(current));
out:
	mutex_unlock(&fsi->mutex);
	vfree(data);
	return length;
}

ssize_t seo_read_enforce(struct file *file, char __user *buf, size_t count, loff_t *ppos)
{
	return read_text(buf, count, ppos, "%ld", fsi_of(file)->state->enforcing);
}

// The number is reduced to 0 or 1 first. Writing the mode already in force succeeds without a
// permission check, an audit record or a notice; only a real change needs "setenforce".
ssize_t seo_write_enforce(struct file *file, const char __user *buf, size_t count, loff_t *ppos)
{
	struct seombri_module_state *state = fsi_of(file)->state;
	char *page = small_write_copy(buf, count, ppos);
	if (IS_ERR(page))
		return PTR_ERR(page);
	ssize_t length = -EINVAL;
	int new_value;
	if (sscanf(page, "%d", &new_value) != 1)
		goto out;
	new_value = !!new_value;
	{
		int old_value = state->enforcing;
		if (new_value != old_value) {
			length = security_check(SECURITY__SETENFORCE);
			if (length)
				goto out;
			// Logged before the flag changes, with both the old and the new value.
			audit_log(audit_context(), GFP_KERNEL, AUDIT_MAC_STATUS,
				  "enforcing=%d old_enforcing=%d auid=%u ses=%u enabled=1 old-enabled=1 lsm=seombri res=1",
				  new_value, old_value, from_kuid(&init_user_ns, audit_get_loginuid(current)),
				  audit_get_sessionid(current));
			// The flag is stored before the cache is reset, so whatever refills the cache after
			// the reset is already worked out in the new mode.
			state->enforcing = new_value;
			if (new_value)
				avc_policy_reset(state->avc, 0);
			// The netlink notice and the status page follow the flag, so a listener that reads
			// "enforce" on being told finds the new value.
			seonl_notify_setenforce(new_value);
			seombri_status_publish_enforcing(state, new_value);
			if (!new_value)
				call_blocking_lsm_notifier(LSM_POLICY_CHANGE, nullptr);
		}
	}
	length = (ssize_t)count;
out:
	kfree(page);
	return length;
}

// Serves four files that differ only in their inode number; a number not listed here is refused
// with -EINVAL.
ssize_t seo_read_flag(struct file *file, char __user *buf, size_t count, loff_t *ppos)
{
	struct seombri_module_state *state = fsi_of(file)->state;
	long v;
	switch (file_inode(file)->i_ino) {
	case SEO_POLICYVERS:
		return read_text(buf, count, ppos, "%ld", POLICYDB_VERSION_MAX);
	case SEO_MLS:
		// The order of the test matters: ss->policydb is looked at only once a policy has been
		// loaded.
		v = state->initialized && state->ss->policydb.mls_on;
		break;
	case SEO_REJECT_UNKNOWN:
		v = security_reject_unknown(state);
		break;
	case SEO_DENY_UNKNOWN:
		// The security server answers whether unknown classes and permissions are allowed, and the
		// file shows the opposite.
		v = !security_permit_unknown(state);
		break;
	default:
		return -EINVAL;
	}
	return read_text(buf, count, ppos, "%ld", v);
}

// The file exists but refuses every write, so the module cannot be switched off through it.
ssize_t seo_write_disable(struct file *, const char __user *, size_t, loff_t *) { return -EINVAL; }

ssize_t seo_read_checkreqprot(struct file *file, char __user *buf, size_t count, loff_t *ppos)
{
	return read_text(buf, count, ppos, "%ld", fsi_of(file)->state->checkreqprot);
}

// The numeric write files with a permission of their own: checked first, then the text.
ssize_t write_checked_uint(u32 perm, const char __user *buf, size_t count, loff_t *ppos, unsigned int *value)
{
	ssize_t length = security_check(perm);
	if (length)
		return length;
	char *page = small_write_copy(buf, count, ppos);
	if (IS_ERR(page))
		return PTR_ERR(page);
	// *value is set only when a number was found. An empty write finds none and gives -EINVAL, so
	// a positive result tells the caller that the value can be used.
	length = sscanf(page, "%u", value) == 1 ? (ssize_t)count : -EINVAL;
	kfree(page);
	return length;
}

ssize_t seo_write_checkreqprot(struct file *file, const char __user *buf, size_t count, loff_t *ppos)
{
	unsigned int new_value;
	ssize_t length = write_checked_uint(SECURITY__SETCHECKREQPROT, buf, count, ppos, &new_value);
	// Runs only when the value was both permitted and parsed; any nonzero number counts as 1.
	if (length > 0)
		fsi_of(file)->state->checkreqprot = new_value ? 1 : 0;
	return length;
}

/* ---- transactions ---- */

// Stores the canonical context of sid as the answer; its length or an error.
ssize_t answer_context(struct seombri_module_state *state, u32 sid, char *buf, const char *func)
{
	char *ctx;
	u32 len;
	int rc = security_sid_to_string(state, sid, &ctx, &len);
	if (rc)
		return rc;
	// buf is the transaction's page, whose usable part is SIMPLE_TRANSACTION_LIMIT bytes; a longer
	// context is refused rather than cut short.
	if (len > SIMPLE_TRANSACTION_LIMIT) {
		pr_err("SEOmbri: %s:  context size (%u) exceeds payload max\n", func, len);
		kfree(ctx);
		return -ERANGE;
	}
	memcpy(buf, ctx, len);
	kfree(ctx);
	return len;
}

// Turns a context into a SID and back, so the answer is the security server's own spelling of it
// and an invalid context fails at the first step.
ssize_t seo_write_context(struct seombri_module_state *state, char *buf, size_t size)
{
	ssize_t length = security_check(SECURITY__CHECK_CONTEXT);
	if (length)
		return length;
	u32 sid;
	length = security_parse_context(state, buf, (u32)size, &sid, GFP_KERNEL);
	if (length)
		return length;
	return answer_context(state, sid, buf, "seo_write_context");
}

// Two context words and a class number; the rest of the line in *rest when asked.
int parse_two_contexts(char *buf, size_t size, char **scon, char **tcon, u16 *tclass, char **namebuf)
{
	*scon = (char *)kzalloc(size + 1, GFP_KERNEL);
	*tcon = (char *)kzalloc(size + 1, GFP_KERNEL);
	// Each buffer has the size of the whole request plus a NUL, so even a request that is a single
	// word cannot overrun the unbounded %s below.
	if (namebuf)
		*namebuf = (char *)kzalloc(size + 1, GFP_KERNEL);
	// All the out pointers are set by now, null or not, so callers can pass them to kfree without
	// looking at the result.
	if (!*scon || !*tcon || (namebuf && !*namebuf))
		return -ENOMEM;
	// Returns how many items were read, for the caller to judge. The name is a single word,
	// because %s stops at a blank; a name with blanks has to arrive encoded for
	// decode_object_name.
	int n = namebuf ? sscanf(buf, "%s %s %hu %s", *scon, *tcon, tclass, *namebuf)
			: sscanf(buf, "%s %s %hu", *scon, *tcon, tclass);
	return n;
}

// Expects "source target class" and answers with the decision as text. Each step runs only while
// length is 0, so the first error falls through to the two kfree calls.
ssize_t seo_write_access(struct seombri_module_state *state, char *buf, size_t size)
{
	ssize_t length = security_check(SECURITY__COMPUTE_AV);
	if (length)
		return length;
	char *scon, *tcon;
	u16 tclass;
	u32 ssid, tsid;
	struct seombri_av_decision avd;
	int n = parse_two_contexts(buf, size, &scon, &tcon, &tclass, nullptr);
	length = n < 0 ? n : n != 3 ? -EINVAL : 0;
	if (!length)
		length = security_context_str_to_sid(state, scon, &ssid, GFP_KERNEL);
	if (!length)
		length = security_context_str_to_sid(state, tcon, &tsid, GFP_KERNEL);
	if (!length) {
		security_compute_av_user(state, ssid, tsid, tclass, &avd);
		// Overwrites the request, which is no longer needed now that both contexts are SIDs. The
		// second field is a constant with all bits set; seqno is the one field printed in decimal.
		length = scnprintf(buf, SIMPLE_TRANSACTION_LIMIT, "%x %x %x %x %u %x", avd.allowed, 0xffffffff,
				   avd.auditallow, avd.auditdeny, avd.seqno, avd.flags);
	}
	kfree(tcon);
	kfree(scon);
	return length;
}

// The value 0 to 15 of a hex digit in either case, or -1, which decode_object_name also gets for
// the NUL at the end of the string.
int hex_digit(char c)
{
	if (c >= '0' && c <= '9')
		return c - '0';
	if (c >= 'a' && c <= 'f')
		return c - 'a' + 10;
	if (c >= 'A' && c <= 'F')
		return c - 'A' + 10;
	return -1;
}

// "+" is a blank and "%xx" a byte, decoded in place; a bad escape -EINVAL.
int decode_object_name(char *s)
{
	// Writing in place works because out never gets ahead of in: an escape of three characters
	// yields one. "a%20b+c" becomes "a b c".
	char *out = s;
	for (char *in = s; *in; in++) {
		if (*in == '+') {
			*out++ = ' ';
		} else if (*in == '%') {
			int hi = hex_digit(in[1]);
			// The second digit is read only if the first was valid, so a string ending in "%" is
			// not read past its NUL.
			int lo = hi < 0 ? -1 : hex_digit(in[2]);
			if (hi < 0 || lo < 0)
				return -EINVAL;
			*out++ = (char)(hi << 4 | lo);
			in += 2;
		} else {
			*out++ = *in;
		}
	}
	*out = '\0';
	return 0;
}

// Like "access", but with an optional fourth word naming the new object. It answers with the
// context such an object would get.
ssize_t seo_write_create(struct seombri_module_state *state, char *buf, size_t size)
{
	ssize_t length = security_check(SECURITY__COMPUTE_CREATE);
	if (length)
		return length;
	char *scon, *tcon, *namebuf;
	u16 tclass;
	u32 ssid, tsid, newsid;
	const char *objname = nullptr;
	int n = parse_two_contexts(buf, size, &scon, &tcon, &tclass, &namebuf);
	length = n < 0 ? n : (n != 3 && n != 4) ? -EINVAL : 0;
	// With three words objname stays null, which tells the security server that there is no name
	// to match.
	if (!length && n == 4) {
		length = decode_object_name(namebuf);
		objname = namebuf;
	}
	if (!length)
		length = security_context_str_to_sid(state, scon, &ssid, GFP_KERNEL);
	if (!length)
		length = security_context_str_to_sid(state, tcon, &tsid, GFP_KERNEL);
	if (!length)
		length = security_compute_create_sid_user(state, ssid, tsid, tclass, objname, &newsid);
	if (!length)
		length = answer_context(state, newsid, buf, "seo_write_create");
	kfree(namebuf);
	kfree(tcon);
	kfree(scon);
	return length;
}

// The two requests share their format and their steps; perm is checked first, and member picks
// both the computation and the name used in the error message.
ssize_t relabel_or_member(struct seombri_module_state *state, char *buf, size_t size, u32 perm, bool member)
{
	ssize_t length = security_check(perm);
	if (length)
		return length;
	char *scon, *tcon;
	u16 tclass;
	u32 ssid, tsid, newsid;
	int n = parse_two_contexts(buf, size, &scon, &tcon, &tclass, nullptr);
	length = n < 0 ? n : n != 3 ? -EINVAL : 0;
	if (!length)
		length = security_context_str_to_sid(state, scon, &ssid, GFP_KERNEL);
	if (!length)
		length = security_context_str_to_sid(state, tcon, &tsid, GFP_KERNEL);
	if (!length)
		length = member ? security_compute_member_sid(state, ssid, tsid, tclass, &newsid)
				: security_compute_relabel_sid(state, ssid, tsid, tclass, &newsid);
	if (!length)
		length = answer_context(state, newsid, buf, member ? "seo_write_member" : "seo_write_relabel");
	kfree(tcon);
	kfree(scon);
	return length;
}

ssize_t seo_write_relabel(struct seombri_module_state *state, char *buf, size_t size)
{
	return relabel_or_member(state, buf, size, SECURITY__COMPUTE_RELABEL, false);
}

ssize_t seo_write_member(struct seombri_module_state *state, char *buf, size_t size)
{
	return relabel_or_member(state, buf, size, SECURITY__COMPUTE_MEMBER, true);
}

// Expects "context user" and lists the contexts returned for that user from the given one. The
// sids pointer starts out null, so the kfree at the end is valid on each early error.
ssize_t seo_write_user(struct seombri_module_state *state, char *buf, size_t size)
{
	ssize_t length = security_check(SECURITY__COMPUTE_USER);
	if (length)
		return length;
	char *con = (char *)kzalloc(size + 1, GFP_KERNEL);
	char *user = (char *)kzalloc(size + 1, GFP_KERNEL);
	u32 sid, *sids = nullptr, nsids = 0;
	length = (!con || !user) ? -ENOMEM : 0;
	if (!length && sscanf(buf, "%s %s", con, user) != 2)
		length = -EINVAL;
	if (!length)
		length = security_context_str_to_sid(state, con, &sid, GFP_KERNEL);
	if (!length)
		length = security_list_user_sids(state, sid, user, &sids, &nsids);
	if (!length) {
		// The answer opens with the count in decimal and its NUL, then the contexts follow one
		// after another. For 12 SIDs the first context starts at byte 3.
		size_t at = (size_t)sprintf(buf, "%u", nsids) + 1;
		for (u32 i = 0; i < nsids && length == 0; i++) {
			char *ctx;
			u32 len;
			length = security_sid_to_string(state, sids[i], &ctx, &len);
			if (length)
				break;
			// Tested before the copy: a list that does not fit fails as a whole with -ERANGE and
			// does not return a part of itself.
			if (at + len > SIMPLE_TRANSACTION_LIMIT) {
				kfree(ctx);
				length = -ERANGE;
				break;
			}
			memcpy(buf + at, ctx, len);
			at += len;
			kfree(ctx);
		}
		if (!length)
			length = (ssize_t)at;
	}
	kfree(sids);
	kfree(user);
	kfree(con);
	return length;
}

typedef ssize_t (*transaction_op)(struct seombri_module_state *state, char *buf, size_t size);

// Null for inode numbers that are not transaction files, which both callers turn into -EINVAL.
transaction_op transaction_ops(unsigned long ino)
{
	switch (ino) {
	case SEO_CONTEXT:
		return seo_write_context;
	case SEO_ACCESS:
		return seo_write_access;
	case SEO_CREATE:
		return seo_write_create;
	case SEO_RELABEL:
		return seo_write_relabel;
	case SEO_USER:
		return seo_write_user;
	case SEO_MEMBER:
		return seo_write_member;
	}
	return nullptr;
}

} // namespace

// Each operation checks its own permission first, then replaces the request in buf with the
// answer.
ssize_t seombrifs_transaction(unsigned long ino, struct seombri_module_state *state, char *buf, size_t size)
{
	transaction_op op = transaction_ops(ino);
	return op ? op(state, buf, size) : -EINVAL;
}

namespace {

ssize_t seo_transaction_write(struct file *file, const char __user *buf, size_t size, loff_t *pos)
{
	if (!transaction_ops(file_inode(file)->i_ino))
		return -EINVAL;
	// Copies the request into a page tied to the open file and accepts one request per open; a
	// further write on the same descriptor gets -EBUSY.
	char *data = simple_transaction_get(file, buf, size);
	if (IS_ERR(data))
		return PTR_ERR(data);
	ssize_t rv = seombrifs_transaction(file_inode(file)->i_ino, fsi_of(file)->state, data, size);
	// rv is the length of the answer, which is recorded for the following read. The writer is told
	// instead that its whole request was taken, as write callers expect.
	if (rv > 0) {
		simple_transaction_set(file, (size_t)rv);
		rv = (ssize_t)size;
	}
	return rv;
}

} // namespace

// Takes "old new class task" and asks whether the policy lets an object change from the old
// context to the new one. It makes no permission check itself; the write handler does that before
// calling.
ssize_t seombrifs_validatetrans(struct seombri_module_state *state, const char *req, size_t count)
{
	ssize_t rc;
	char *oldcon = (char *)kzalloc(count + 1, GFP_KERNEL);
	char *newcon = (char *)kzalloc(count + 1, GFP_KERNEL);
	char *taskcon = (char *)kzalloc(count + 1, GFP_KERNEL);
	u16 tclass;
	u32 osid, nsid, tsid;
	rc = (!oldcon || !newcon || !taskcon) ? -ENOMEM : 0;
	// The class number stands third, between the contexts, and all four items are required.
	if (!rc && sscanf(req, "%s %s %hu %s", oldcon, newcon, &tclass, taskcon) != 4)
		rc = -EINVAL;
	if (!rc)
		rc = security_context_str_to_sid(state, oldcon, &osid, GFP_KERNEL);
	if (!rc)
		rc = security_context_str_to_sid(state, newcon, &nsid, GFP_KERNEL);
	if (!rc)
		rc = security_context_str_to_sid(state, taskcon, &tsid, GFP_KERNEL);
	if (!rc)
		rc = security_validate_transition_user(state, osid, nsid, tsid, tclass);
	if (!rc)
		rc = (ssize_t)count;
	kfree(oldcon);
	kfree(newcon);
	kfree(taskcon);
	return rc;
}

namespace {

ssize_t seo_write_validatetrans(struct file *file, const char __user *buf, size_t count, loff_t *ppos)
{
	ssize_t rc = security_check(SECURITY__VALIDATE_TRANS);
	if (rc)
		return rc;
	char *req = small_write_copy(buf, count, ppos);
	if (IS_ERR(req))
		return PTR_ERR(req);
	rc = seombrifs_validatetrans(fsi_of(file)->state, req, count);
	kfree(req);
	return rc;
}

/* ---- booleans ---- */

// The boolean a file names, when its name is still the boolean's at its index.
int bool_index(struct file *file, struct seombrifs_info *fsi)
{
	// Inode 0x02000003 belongs to boolean 3.
	unsigned int index = file_inode(file)->i_ino & SEO_INO_MASK;
	const char *name = (const char *)file->f_path.dentry->d_name.name;
	// A file opened before a policy load may carry an index that now belongs to another boolean or
	// to none. The bound is tested before the name is fetched; callers hold fsi->mutex so that
	// neither moves in between.
	if (index >= fsi->bool_num || strcmp(name, fsi->bool_pending_names[index]))
		return -EINVAL;
	return (int)index;
}

// Gives the value in force and the pending one, so "0 1" is a boolean that is off and will be on
// after a commit.
ssize_t seo_read_bool(struct file *file, char __user *buf, size_t count, loff_t *ppos)
{
	struct seombrifs_info *fsi = fsi_of(file);
	char tmp[32];
	ssize_t length;
	mutex_lock(&fsi->mutex);
	int index = bool_index(file, fsi);
	if (index < 0) {
		length = index;
		goto out;
	}
	{
		int cur = security_bool_value(fsi->state, (u32)index);
		if (cur < 0) {
			length = cur;
			goto out;
		}
		// The text is complete in a local buffer, so the mutex is released before the copy to user
		// memory, which may sleep on a page fault.
		int len = scnprintf(tmp, sizeof(tmp), "%d %d", cur, fsi->bool_pending_values[index]);
		mutex_unlock(&fsi->mutex);
		return simple_read_from_buffer(buf, count, ppos, tmp, len);
	}
out:
	mutex_unlock(&fsi->mutex);
	return length;
}

ssize_t seo_write_bool(struct file *file, const char __user *buf, size_t count, loff_t *ppos)
{
	struct seombrifs_info *fsi = fsi_of(file);
	// The user's text is copied before the mutex is taken, so a slow page fault does not hold up
	// other users of the booleans.
	char *page = small_write_copy(buf, count, ppos);
	if (IS_ERR(page))
		return PTR_ERR(page);
	mutex_lock(&fsi->mutex);
	ssize_t length = security_check(SECURITY__SETBOOL);
	int index = -EINVAL, new_value;
	if (!length)
		index = bool_index(file, fsi);
	if (!length && index < 0)
		length = index;
	if (!length && sscanf(page, "%d", &new_value) != 1)
		length = -EINVAL;
	if (!length) {
		// Any nonzero number is stored as 1. The policy itself is not touched until the commit.
		fsi->bool_pending_values[index] = !!new_value;
		length = (ssize_t)count;
	}
	mutex_unlock(&fsi->mutex);
	kfree(page);
	return length;
}

ssize_t seo_write_commit_bools(struct file *file, const char __user *buf, size_t count, loff_t *ppos)
{
	struct seombrifs_info *fsi = fsi_of(file);
	char *page = small_write_copy(buf, count, ppos);
	if (IS_ERR(page))
		return PTR_ERR(page);
	mutex_lock(&fsi->mutex);
	ssize_t length = security_check(SECURITY__SETBOOL);
	int new_value;
	if (!length && sscanf(page, "%d", &new_value) != 1)
		length = -EINVAL;
	// Writing 0, or committing before any policy has supplied booleans, succeeds and changes
	// nothing. Otherwise the whole array goes in with one call, so several booleans switch
	// together.
	if (!length && new_value && fsi->bool_pending_values)
		length = security_commit_bools(fsi->state, fsi->bool_num, fsi->bool_pending_values);
	if (!length)
		length = (ssize_t)count;
	mutex_unlock(&fsi->mutex);
	kfree(page);
	return length;
}

/* ---- statistics, status and the policy image ---- */

ssize_t seo_read_avc_threshold(struct file *file, char __user *buf, size_t count, loff_t *ppos)
{
	return read_text(buf, count, ppos, "%lu", avc_entry_target_get(fsi_of(file)->state->avc));
}

ssize_t seo_write_avc_threshold(struct file *file, const char __user *buf, size_t count, loff_t *ppos)
{
	unsigned int v;
	ssize_t length = write_checked_uint(SECURITY__SETSECPARAM, buf, count, ppos, &v);
	// Stored only after write_checked_uint has checked "setsecparam" and found a number.
	if (length > 0)
		avc_entry_target_set(fsi_of(file)->state->avc, v);
	return length;
}

ssize_t read_page_of(char __user *buf, size_t count, loff_t *ppos, int (*fill)(struct seombri_module_state *, char *),
		     struct seombri_module_state *state)
{
	char *page = (char *)__get_free_page(GFP_KERNEL);
	if (!page)
		return -ENOMEM;
	// The text is made afresh for each read while *ppos still counts bytes, so a reader taking it
	// in small pieces may see figures from different moments. A negative length from fill is
	// passed on as the error.
	int len = fill(state, page);
	ssize_t ret = len < 0 ? len : simple_read_from_buffer(buf, count, ppos, page, (size_t)len);
	free_page((unsigned long)page);
	return ret;
}

int fill_hash_stats(struct seombri_module_state *state, char *page) { return avc_hash_stats_show(state->avc, page); }

int fill_cache_stats(struct seombri_module_state *, char *page)
{
	// The header, then one line per possible CPU.
	int len = scnprintf(page, PAGE_SIZE, "lookups hits misses allocations reclaims frees\n");
	unsigned int cpu;
	for_each_possible_cpu(cpu) {
		struct avc_cache_stats st;
		avc_cache_stats_of(cpu, &st);
		// Hits are not counted but derived: 100 lookups with 3 misses print 97. scnprintf returns
		// what it really stored, so len stays below PAGE_SIZE and lines that no longer fit are cut
		// off.
		len += scnprintf(page + len, PAGE_SIZE - (size_t)len, "%u %u %u %u %u %u\n", st.lookups,
				 st.lookups - st.misses, st.misses, st.allocations, st.reclaims, st.frees);
	}
	return len;
}

int fill_sidtab_stats(struct seombri_module_state *state, char *page) { return security_sidtab_hash_stats(state, page); }

ssize_t seo_read_hash_stats(struct file *file, char __user *buf, size_t count, loff_t *ppos)
{
	return read_page_of(buf, count, ppos, fill_hash_stats, fsi_of(file)->state);
}

ssize_t seo_read_cache_stats(struct file *file, char __user *buf, size_t count, loff_t *ppos)
{
	return read_page_of(buf, count, ppos, fill_cache_stats, fsi_of(file)->state);
}

ssize_t seo_read_sidtab_stats(struct file *file, char __user *buf, size_t count, loff_t *ppos)
{
	return read_page_of(buf, count, ppos, fill_sidtab_stats, fsi_of(file)->state);
}

int seo_open_status(struct inode *inode, struct file *file)
{
	struct seombrifs_info *fsi = (struct seombrifs_info *)inode->i_sb->s_fs_info;
	void *page = seombri_status_page_get(fsi->state);
	if (!page)
		return -ENOMEM;
	// The pointer is only borrowed: seo_status_ops has no release handler, and closing the file
	// leaves the page alone.
	file->private_data = page;
	return 0;
}

ssize_t seo_read_status(struct file *file, char __user *buf, size_t count, loff_t *ppos)
{
	// Copies straight from the status page, so a descriptor kept open shows later updates when it
	// is read again from position 0.
	return simple_read_from_buffer(buf, count, ppos, file->private_data, sizeof(struct seombri_policy_status));
}

// The image one open of "policy" reads from, taken at open time, so a policy load in the meantime
// does not change what the reader gets.
struct policy_load_memory {
	size_t len;
	void *data;
};

// Writes the loaded policy out into memory of its own and attaches it to the file. The copy can be
// large, and the flag limits it to one at a time.
int seo_open_policy(struct inode *inode, struct file *file)
{
	struct seombrifs_info *fsi = (struct seombrifs_info *)inode->i_sb->s_fs_info;
	struct policy_load_memory *plm = nullptr;
	int rc;
	mutex_lock(&fsi->mutex);
	rc = security_check(SECURITY__READ_POLICY);
	if (rc)
		goto err;
	rc = -EBUSY;
	if (fsi->policy_opened)
		goto err;
	rc = -ENOMEM;
	plm = (struct policy_load_memory *)kzalloc(sizeof(*plm), GFP_KERNEL);
	if (!plm)
		goto err;
	rc = security_emit_policy(fsi->state, &plm->data, &plm->len);
	if (rc)
		goto err;
	// Lets stat on the open file report the real length of the image, which is not known before
	// this point.
	i_size_write(inode, (loff_t)plm->len);
	// Set only when nothing can fail any more, so the error path never has to clear it and cannot
	// clear the flag of another opener.
	fsi->policy_opened = true;
	file->private_data = plm;
	mutex_unlock(&fsi->mutex);
	return 0;
err:
	mutex_unlock(&fsi->mutex);
	// plm came zeroed, so data is either null or the image, and vfree accepts both.
	if (plm)
		vfree(plm->data);
	kfree(plm);
	return rc;
}

int seo_release_policy(struct inode *inode, struct file *file)
{
	struct seombrifs_info *fsi = (struct seombrifs_info *)inode->i_sb->s_fs_info;
	struct policy_load_memory *plm = (struct policy_load_memory *)file->private_data;
	fsi->policy_opened = false;
	vfree(plm->data);
	kfree(plm);
	return 0;
}

ssize_t seo_read_policy(struct file *file, char __user *buf, size_t count, loff_t *ppos)
{
	struct policy_load_memory *plm = (struct policy_load_memory *)file->private_data;
	// Checked again on each read, against the task now reading: a descriptor may have been
	// inherited or passed on since the open.
	int rc = security_check(SECURITY__READ_POLICY);
	if (rc)
		return rc;
	return simple_read_from_buffer(buf, count, ppos, plm->data, plm->len);
}

ssize_t seo_read_initcon(struct file *file, char __user *buf, size_t count, loff_t *ppos)
{
	u32 sid = file_inode(file)->i_ino & SEO_INO_MASK;
	char *con;
	u32 len;
	// Asked anew at each read, so the file follows the loaded policy although its node is created
	// only once.
	int rc = security_sid_to_string(fsi_of(file)->state, sid, &con, &len);
	if (rc)
		return rc;
	ssize_t ret = simple_read_from_buffer(buf, count, ppos, con, len);
	kfree(con);
	return ret;
}

ssize_t seo_read_class_number(struct file *file, char __user *buf, size_t count, loff_t *ppos)
{
	unsigned long ino = file_inode(file)->i_ino & SEO_INO_MASK;
	// Undoes the numbering of seo_make_classes: class 7 has 7 * 33 = 231 for its "index" file, and
	// 231 / 33 gives 7 back.
	return read_text(buf, count, ppos, "%ld", (long)(ino / SEO_PERMS_PER_CLASS));
}

ssize_t seo_read_perm_number(struct file *file, char __user *buf, size_t count, loff_t *ppos)
{
	unsigned long ino = file_inode(file)->i_ino & SEO_INO_MASK;
	// The third permission of class 7 has 231 + 3 = 234, and 234 % 33 gives 3. Permissions count
	// from 1 because remainder 0 belongs to the "index" file.
	return read_text(buf, count, ppos, "%ld", (long)(ino % SEO_PERMS_PER_CLASS));
}

ssize_t seo_read_policycap(struct file *file, char __user *buf, size_t count, loff_t *ppos)
{
	unsigned long cap = file_inode(file)->i_ino & SEO_INO_MASK;
	return read_text(buf, count, ppos, "%ld", security_policycap_on(fsi_of(file)->state, (unsigned int)cap));
}

const struct file_operations seo_load_ops = {.llseek = generic_file_llseek, .write = seo_write_load};
const struct file_operations seo_enforce_ops = {.llseek = generic_file_llseek, .read = seo_read_enforce, .write = seo_write_enforce};
// Shared by the six request files. The answer is read from the page that held the request, and the
// release handler frees that page.
const struct file_operations seo_transaction_ops = {.llseek = generic_file_llseek, .read = simple_transaction_read, .write = seo_transaction_write, .release = simple_transaction_release};
const struct file_operations seo_flag_ops = {.llseek = generic_file_llseek, .read = seo_read_flag};
const struct file_operations seo_commit_bools_ops = {.llseek = generic_file_llseek, .write = seo_write_commit_bools};
const struct file_operations seo_disable_ops = {.llseek = generic_file_llseek, .write = seo_write_disable};
const struct file_operations seo_checkreqprot_ops = {.llseek = generic_file_llseek, .read = seo_read_checkreqprot, .write = seo_write_checkreqprot};
const struct file_operations seo_status_ops = {.llseek = generic_file_llseek, .read = seo_read_status, .open = seo_open_status};
const struct file_operations seo_policy_ops = {.llseek = generic_file_llseek, .read = seo_read_policy, .open = seo_open_policy, .release = seo_release_policy};
const struct file_operations seo_validatetrans_ops = {.llseek = generic_file_llseek, .write = seo_write_validatetrans};
const struct file_operations seo_bool_ops = {.llseek = generic_file_llseek, .read = seo_read_bool, .write = seo_write_bool};
const struct file_operations seo_avc_threshold_ops = {.llseek = generic_file_llseek, .read = seo_read_avc_threshold, .write = seo_write_avc_threshold};
const struct file_operations seo_hash_stats_ops = {.llseek = generic_file_llseek, .read = seo_read_hash_stats};
const struct file_operations seo_cache_stats_ops = {.llseek = generic_file_llseek, .read = seo_read_cache_stats};
const struct file_operations seo_sidtab_stats_ops = {.llseek = generic_file_llseek, .read = seo_read_sidtab_stats};
const struct file_operations seo_initcon_ops = {.llseek = generic_file_llseek, .read = seo_read_initcon};
const struct file_operations seo_class_ops = {.llseek = generic_file_llseek, .read = seo_read_class_number};
const struct file_operations seo_perm_ops = {.llseek = generic_file_llseek, .read = seo_read_perm_number};
const struct file_operations seo_policycap_ops = {.llseek = generic_file_llseek, .read = seo_read_policycap};

/* ---- nodes ---- */

struct inode *seo_make_inode(struct super_block *sb, umode_t mode)
{
	struct inode *ret = new_inode(sb);
	if (ret) {
		ret->i_mode = mode;
		ret->i_atime = ret->i_mtime = ret->i_ctime = current_time(ret);
	}
	return ret;
}

// Makes one node below dir and returns its dentry or an error pointer. fops is ignored for
// directories, and a device node gets its operations from init_special_inode afterwards.
struct dentry *seo_create_dentry(struct dentry *dir, const char *name, umode_t mode, unsigned long ino,
				 const struct file_operations *fops)
{
	struct dentry *dentry = d_alloc_name(dir, name);
	if (!dentry)
		return (struct dentry *)ERR_PTR(-ENOMEM);
	struct inode *inode = seo_make_inode(dir->d_sb, mode);
	if (!inode) {
		// The name is already allocated, so it has to be given back when there is no inode for it.
		dput(dentry);
		return (struct dentry *)ERR_PTR(-ENOMEM);
	}
	inode->i_ino = ino;
	if (S_ISDIR(mode)) {
		inode->i_op = &simple_dir_inode_operations;
		inode->i_fop = &simple_dir_operations;
		// A directory counts its own "." and its entry in the parent, and its ".." adds a link to
		// the parent.
		set_nlink(inode, 2);
		inc_nlink(d_inode(dir));
	} else {
		inode->i_fop = fops;
	}
	// The reference from d_alloc_name is kept after this. Nothing on disk could bring the node
	// back, so the reference is what holds it in the dentry cache.
	d_add(dentry, inode);
	return dentry;
}

// Drops everything below dir, leaving dir itself.
void seo_remove_children(struct dentry *dir)
{
	struct inode *dinode = d_inode(dir);
	// Takes one child per round and starts again from the head, because the lock is dropped in
	// between and the list may change. The removal calls cannot run under d_lock.
	while (1) {
		struct dentry *child = nullptr;
		spin_lock(&dir->d_lock);
		struct dentry *d;
		list_for_each_entry(d, &dir->d_subdirs, d_child) {
			if (d_really_is_positive(d) && !d_unhashed(d)) {
				child = dget(d);
				break;
			}
		}
		spin_unlock(&dir->d_lock);
		if (!child)
			break;
		if (d_is_dir(child)) {
			// The subdirectory is emptied first, since simple_rmdir refuses one that still has
			// entries.
			seo_remove_children(child);
			simple_rmdir(dinode, child);
		} else {
			simple_unlink(dinode, child);
		}
		d_delete(child);
		dput(child);
		// The reference d_add left.
		dput(child);
	}
}

// Rebuilds "booleans" and the pending arrays for the policy now loaded. Pending values that were
// never committed are lost. A load calls this with fsi->mutex held; while the superblock is being
// filled no other user can reach fsi.
int seo_make_bools(struct seombrifs_info *fsi)
{
	struct dentry *dir = fsi->bool_dir;
	for (unsigned int i = 0; i < fsi->bool_num; i++)
		kfree(fsi->bool_pending_names[i]);
	kfree(fsi->bool_pending_names);
	kfree(fsi->bool_pending_values);
	// Cleared before anything can fail, so an early return leaves no booleans rather than pointers
	// to freed memory.
	fsi->bool_num = 0;
	fsi->bool_pending_names = nullptr;
	fsi->bool_pending_values = nullptr;
	seo_remove_children(dir);

	u32 num;
	char **names;
	int *values;
	int rc = security_list_bools(fsi->state, &num, &names, &values);
	if (rc)
		return rc;
	char *page = (char *)__get_free_page(GFP_KERNEL);
	if (!page) {
		rc = -ENOMEM;
		goto out;
	}
	for (u32 i = 0; i < num; i++) {
		int len = snprintf(page, PAGE_SIZE, "/booleans/%s", names[i]);
		// snprintf returns the length it would have needed, so this catches a name that was cut
		// and would be looked up under the wrong path.
		if (len >= (int)PAGE_SIZE) {
			rc = -ENAMETOOLONG;
			break;
		}
		struct dentry *d = seo_create_dentry(dir, names[i], S_IFREG | 0644, SEO_BOOL_INO_OFFSET | i, &seo_bool_ops);
		if (IS_ERR(d)) {
			rc = (int)PTR_ERR(d);
			break;
		}
		struct seombri_inode_label *isec = seombri_inode(d_inode(d));
		u32 sid;
		// The policy can label each boolean by its path in this file system, which allows separate
		// access rules for single booleans. Without an entry the file gets the security SID.
		if (security_lookup_genfs_sid(fsi->state, "seombrifs", page, SECCLASS_FILE, &sid)) {
			if (__ratelimit(&seo_bool_rs))
				pr_warn("SEOmbri: no sid found, defaulting to security isid for %s\n", page);
			sid = SECINITSID_SECURITY;
		}
		if (isec) {
			isec->sid = sid;
			// Marks the label as final; otherwise it would count as stale and be computed again in
			// place of the SID chosen here.
			isec->label_state = LABEL_DONE;
		}
	}
	free_page((unsigned long)page);
out:
	// Either every boolean has its file or none has: on an error the lists are freed and the files
	// already made are removed.
	if (rc) {
		for (u32 i = 0; i < num; i++)
			kfree(names[i]);
		kfree(names);
		kfree(values);
		seo_remove_children(dir);
		return rc;
	}
	// The arrays change owner here. They now belong to fsi and are freed by the next rebuild or by
	// seo_kill_sb.
	fsi->bool_num = num;
	fsi->bool_pending_names = names;
	fsi->bool_pending_values = values;
	return 0;
}

// Gives each class a directory with its number in "index" and a "perms" directory holding one file
// per permission. On an error the part already built stays until the next rebuild clears it.
int seo_make_classes(struct seombrifs_info *fsi)
{
	seo_remove_children(fsi->class_dir);
	char **classes;
	int nclasses;
	int rc = security_list_classes(fsi->state, &classes, &nclasses);
	if (rc)
		return rc;
	for (int i = 0; i < nclasses && !rc; i++) {
		// Directories take fresh numbers from last_ino at each rebuild; only the files below them
		// encode anything in theirs.
		struct dentry *cdir = seo_create_dentry(fsi->class_dir, classes[i], S_IFDIR | 0555, ++fsi->last_ino, nullptr);
		if (IS_ERR(cdir)) {
			rc = (int)PTR_ERR(cdir);
			break;
		}
		// The class's number in this policy, counted from 1.
		read_lock(&fsi->state->ss->policy_lock);
		// Looked up by name and not taken from the loop counter, because the number has to be the
		// one the policy uses. The lock keeps the policy in place during the lookup.
		unsigned long index = string_to_security_class(&fsi->state->ss->policydb, classes[i]);
		read_unlock(&fsi->state->ss->policy_lock);
		struct dentry *d = seo_create_dentry(cdir, "index", S_IFREG | 0444,
						     SEO_CLASS_INO_OFFSET | (index * SEO_PERMS_PER_CLASS), &seo_class_ops);
		if (IS_ERR(d)) {
			rc = (int)PTR_ERR(d);
			break;
		}
		struct dentry *pdir = seo_create_dentry(cdir, "perms", S_IFDIR | 0555, ++fsi->last_ino, nullptr);
		if (IS_ERR(pdir)) {
			rc = (int)PTR_ERR(pdir);
			break;
		}
		char **perms;
		int nperms;
		rc = security_get_permissions(fsi->state, classes[i], &perms, &nperms);
		if (rc)
			break;
		// Goes through all names even after a failure, since each one still has to be freed; only
		// the making of files stops.
		for (int p = 0; p < nperms; p++) {
			if (!rc) {
				struct dentry *pd = seo_create_dentry(
					pdir, perms[p], S_IFREG | 0444,
					SEO_CLASS_INO_OFFSET | (index * SEO_PERMS_PER_CLASS + (unsigned long)p + 1), &seo_perm_ops);
				if (IS_ERR(pd))
					rc = (int)PTR_ERR(pd);
			}
			kfree(perms[p]);
		}
		kfree(perms);
	}
	// Reached after success and after each break, so the class names are released in both cases.
	for (int i = 0; i < nclasses; i++)
		kfree(classes[i]);
	kfree(classes);
	return rc;
}

int seo_make_policycaps(struct seombrifs_info *fsi)
{
	seo_remove_children(fsi->policycap_dir);
	// The set of files is fixed by the kernel and not by the policy; only the values read from
	// them depend on the policy.
	for (unsigned int i = 0; i < POLICYDB_CAP_MAX; i++) {
		struct dentry *d = seo_create_dentry(fsi->policycap_dir, seombri_policycap_names[i], S_IFREG | 0444,
						     SEO_POLICYCAP_INO_OFFSET | i, &seo_policycap_ops);
		if (IS_ERR(d))
			return (int)PTR_ERR(d);
	}
	return 0;
}

// Stops at the first part that fails and returns its error, leaving the later parts as they were.
int seo_make_policy_nodes(struct seombrifs_info *fsi)
{
	int rc = seo_make_bools(fsi);
	if (rc) {
		pr_err("SEOmbri: failed to load policy booleans\n");
		return rc;
	}
	rc = seo_make_classes(fsi);
	if (rc) {
		pr_err("SEOmbri: failed to load policy classes\n");
		return rc;
	}
	rc = seo_make_policycaps(fsi);
	if (rc)
		pr_err("SEOmbri: failed to load policy capabilities\n");
	return rc;
}

// simple_fill_super skips entries without a name and stops at the one with an empty name. A file
// added or moved here needs the same change in enum seo_ino, or its handler will be asked about
// the wrong number.
const struct tree_descr seombri_files[] = {
	// The index of an entry is its inode number: 0 to 2 and 16 stay unused.
	{}, {}, {},
	{"load", &seo_load_ops, S_IRUSR | S_IWUSR},
	{"enforce", &seo_enforce_ops, S_IRUGO | S_IWUSR},
	{"context", &seo_transaction_ops, S_IRUGO | S_IWUGO},
	{"access", &seo_transaction_ops, S_IRUGO | S_IWUGO},
	{"create", &seo_transaction_ops, S_IRUGO | S_IWUGO},
	{"relabel", &seo_transaction_ops, S_IRUGO | S_IWUGO},
	{"user", &seo_transaction_ops, S_IRUGO | S_IWUGO},
	{"policyvers", &seo_flag_ops, S_IRUGO},
	{"commit_pending_bools", &seo_commit_bools_ops, S_IWUSR},
	{"mls", &seo_flag_ops, S_IRUGO},
	{"disable", &seo_disable_ops, S_IWUSR},
	{"member", &seo_transaction_ops, S_IRUGO | S_IWUGO},
	{"checkreqprot", &seo_checkreqprot_ops, S_IRUGO | S_IWUSR},
	{},
	{"reject_unknown", &seo_flag_ops, S_IRUGO},
	{"deny_unknown", &seo_flag_ops, S_IRUGO},
	{"status", &seo_status_ops, S_IRUGO},
	{"policy", &seo_policy_ops, S_IRUGO},
	{"validatetrans", &seo_validatetrans_ops, S_IWUGO},
	{""},
};

// Runs when the single superblock is created: first the fixed files from the table, then the
// directories and special nodes, and last the policy's nodes if one is loaded. At boot there is
// usually none yet, and the first write to "load" makes them.
int seo_fill_super(struct super_block *sb, struct fs_context *)
{
	struct seombrifs_info *fsi = (struct seombrifs_info *)kzalloc(sizeof(*fsi), GFP_KERNEL);
	int ret = -ENOMEM;
	if (!fsi)
		goto err;
	mutex_init(&fsi->mutex);
	// Each user increments before use, so the first node made below gets SEO_INO_NEXT, which is
	// 22.
	fsi->last_ino = SEO_INO_NEXT - 1;
	fsi->state = &seombri_state;
	sb->s_fs_info = fsi;
	ret = simple_fill_super(sb, SEOMBRI_MAGIC, seombri_files);
	if (ret)
		goto err;
	{
		struct dentry *root = sb->s_root;
		struct dentry *d;
// Usable only inside this function, because it sets ret and jumps to err on failure.
#define SEO_MAKE(var, parent, name, mode, ino, fops) \
	do { \
		var = seo_create_dentry(parent, name, mode, ino, fops); \
		if (IS_ERR(var)) { \
			ret = (int)PTR_ERR(var); \
			goto err; \
		} \
	} while (0)
		SEO_MAKE(fsi->bool_dir, root, "booleans", S_IFDIR | 0555, ++fsi->last_ino, nullptr);
		SEO_MAKE(d, root, "null", S_IFCHR | 0666, ++fsi->last_ino, nullptr);
		// Character device 1:3 is the null device, so reads end at once and writes are discarded,
		// without need of a mounted /dev.
		init_special_inode(d_inode(d), S_IFCHR | 0666, MKDEV(1, 3));
		{
			// Labelled by hand because the node must have its own SID and class whatever the
			// policy says about this file system.
			struct seombri_inode_label *isec = seombri_inode(d_inode(d));
			if (isec) {
				isec->sid = SECINITSID_DEVNULL;
				isec->sclass = SECCLASS_CHR_FILE;
				isec->label_state = LABEL_DONE;
			}
		}
		struct dentry *avc;
		SEO_MAKE(avc, root, "avc", S_IFDIR | 0555, ++fsi->last_ino, nullptr);
		SEO_MAKE(d, avc, "cache_threshold", S_IFREG | 0644, ++fsi->last_ino, &seo_avc_threshold_ops);
		SEO_MAKE(d, avc, "hash_stats", S_IFREG | 0444, ++fsi->last_ino, &seo_hash_stats_ops);
		SEO_MAKE(d, avc, "cache_stats", S_IFREG | 0444, ++fsi->last_ino, &seo_cache_stats_ops);
		struct dentry *ss;
		SEO_MAKE(ss, root, "ss", S_IFDIR | 0555, ++fsi->last_ino, nullptr);
		SEO_MAKE(d, ss, "sidtab_hash_stats", S_IFREG | 0444, ++fsi->last_ino, &seo_sidtab_stats_ops);
		struct dentry *ic;
		SEO_MAKE(ic, root, "initial_contexts", S_IFDIR | 0555, ++fsi->last_ino, nullptr);
		// Starts at 1 as SID 0 is no initial SID. These files are made once, since the set of
		// initial SIDs does not depend on the policy.
		for (u32 i = 1; i <= SECINITSID_NUM; i++)
			SEO_MAKE(d, ic, security_initial_sid_name(i), S_IFREG | 0444, SEO_INITCON_INO_OFFSET + i,
				 &seo_initcon_ops);
		SEO_MAKE(fsi->class_dir, root, "class", S_IFDIR | 0555, ++fsi->last_ino, nullptr);
		SEO_MAKE(fsi->policycap_dir, root, "policy_capabilities", S_IFDIR | 0555, ++fsi->last_ino, nullptr);
#undef SEO_MAKE
	}
	if (seombri_initialized()) {
		ret = seo_make_policy_nodes(fsi);
		if (ret)
			goto err;
	}
	return 0;
err:
	pr_err("SEOmbri: %s:  failed while creating inodes\n", __func__);
	if (fsi)
		kfree(fsi);
	// seo_kill_sb still runs for a superblock that failed to fill; the null tells it that fsi is
	// already gone.
	sb->s_fs_info = nullptr;
	return ret;
}

// All mounts share one superblock, and with it the pending booleans and the limit of one open
// policy image.
int seo_get_tree(struct fs_context *fc) { return get_tree_single(fc, seo_fill_super); }

const struct fs_context_operations seo_context_ops = {
	.get_tree = seo_get_tree,
};

int seo_init_fs_context(struct fs_context *fc)
{
	fc->ops = &seo_context_ops;
	return 0;
}

void seo_kill_sb(struct super_block *sb)
{
	struct seombrifs_info *fsi = (struct seombrifs_info *)sb->s_fs_info;
	// Null when filling the superblock failed or did not get as far as setting it.
	if (fsi) {
		for (unsigned int i = 0; i < fsi->bool_num; i++)
			kfree(fsi->bool_pending_names[i]);
		kfree(fsi->bool_pending_names);
		kfree(fsi->bool_pending_values);
		kfree(fsi);
	}
	sb->s_fs_info = nullptr;
	// Also drops the references that keep the nodes in the dentry cache, which a plain kill would
	// leave behind.
	kill_litter_super(sb);
}

} // namespace

struct file_system_type seombri_fs_type = {
	.name = "seombrifs",
	.init_fs_context = seo_init_fs_context,
	.kill_sb = seo_kill_sb,
};

// Null until init_seombri_fs has found the node, so callers must be ready to do without it. The
// path is lent, with no reference taken for the caller.
const struct path *seombri_null_path(void) { return seombri_null.dentry ? &seombri_null : nullptr; }

// Creates the mount point under /sys/fs, registers the file system, mounts it inside the kernel
// and looks up "null" there.
int init_seombri_fs(void)
{
	// With the module off at boot or its cache never set up, nothing is registered. That is not an
	// error, so the initcall returns 0.
	if (!seombri_enabled_boot || !seombri_state.avc)
		return 0;
	int err = sysfs_create_mount_point(fs_kobj, "seombri");
	if (err)
		return err;
	err = register_filesystem(&seombri_fs_type);
	if (err) {
		// Undoes the step before, so no empty directory is left without a file system to mount on
		// it.
		sysfs_remove_mount_point(fs_kobj, "seombri");
		return err;
	}
	seombri_null_mount = seombrifs_mount = kern_mount(&seombri_fs_type);
	if (IS_ERR(seombrifs_mount)) {
		pr_err("seombrifs:  could not mount!\n");
		err = (int)PTR_ERR(seombrifs_mount);
		// Clears the error pointer from both variables so that later code cannot take it for a
		// mount. The file system itself stays registered.
		seombrifs_mount = seombri_null_mount = nullptr;
		return err;
	}
	struct qstr null_name = QSTR_INIT("null", 4);
	struct dentry *null = d_hash_and_lookup(seombrifs_mount->mnt_root, &null_name);
	if (IS_ERR_OR_NULL(null)) {
		pr_err("seombrifs:  could not lookup null!\n");
		// The lookup has two ways to fail: null for a name that is not there, which becomes
		// -ENOENT, and an error pointer with its own code.
		return null ? (int)PTR_ERR(null) : -ENOENT;
	}
	seombri_null.mnt = seombri_null_mount;
	// Set last, because seombri_null_path takes a non-null dentry as the sign that the path is
	// complete. The reference from the lookup is kept for as long as the path is in use.
	seombri_null.dentry = null;
	return 0;
}

__initcall(init_seombri_fs);
