// Directory cookies. Each path that a profiler asks about gets one record, which pins the
// mount and dentry until the service goes idle. The cookie handed out is the record's own
// number from a 64-bit counter that never goes back while the service is live, so user
// space learns nothing of where the kernel keeps its objects; the record is found from the
// dentry through a second index that stays inside the kernel.
#include <ombri/dcookies.h>

#include <asm/page.h>
#include <ombri/capability.h>
#include <ombri/compat.h>
#include <ombri/dcache.h>
#include <ombri/err.h>
#include <ombri/errno.h>
#include <ombri/export.h>
#include <ombri/hash.h>
#include <ombri/mutex.h>
#include <ombri/path.h>
#include <ombri/slab.h>
#include <ombri/string.h>
#include <ombri/syscalls.h>
#include <ombri/uaccess.h>

struct dcookie_record {
	struct path path;
	struct list_head hash_list;   // in the bucket of its cookie
	struct list_head dentry_list; // in the bucket of its dentry
	u64 cookie;
};

static constexpr unsigned int kDcookieBuckets = 256;
static constexpr unsigned int kDcookieCacheLineShift = 6;

static DEFINE_MUTEX(dcookie_mutex);
static struct kmem_cache *dcookie_cache;
static struct list_head *dcookie_hashtable;   // by cookie
static struct list_head *dcookie_dentry_index; // by dentry, never shown outside
static LIST_HEAD(dcookie_users);
// The next cookie; 0 is never one. Not reset when the service goes idle, so a cookie of
// an earlier session never names a record of a later one.
static u64 dcookie_next = 1;

static unsigned int dcookie_hash(u64 cookie) { return (unsigned int)(cookie >> kDcookieCacheLineShift) & (kDcookieBuckets - 1); }

static unsigned int dcookie_dentry_hash(const struct dentry *dentry)
{
	return hash_long((unsigned long)dentry, 8);
}

static bool is_live(void) { return !list_empty(&dcookie_users); }

static struct dcookie_record *find_by_dentry(const struct dentry *dentry)
{
	struct dcookie_record *dcs;
	list_for_each_entry(dcs, &dcookie_dentry_index[dcookie_dentry_hash(dentry)], dentry_list) {
		if (dcs->path.dentry == dentry)
			return dcs;
	}
	return NULL;
}

static struct dcookie_record *find_by_cookie(u64 cookie)
{
	struct dcookie_record *dcs;
	list_for_each_entry(dcs, &dcookie_hashtable[dcookie_hash(cookie)], hash_list) {
		if (dcs->cookie == cookie)
			return dcs;
	}
	return NULL;
}

extern "C" int get_dcookie(const struct path *path, unsigned long *cookie)
{
	struct dentry *dentry = path->dentry;
	int err = 0;
	mutex_lock(&dcookie_mutex);
	if (!is_live()) {
		err = -EINVAL;
		goto out;
	}
	{
		struct dcookie_record *dcs = NULL;
		if (READ_ONCE(dentry->d_flags) & DCACHE_COOKIE)
			dcs = find_by_dentry(dentry);
		if (!dcs) {
			dcs = (struct dcookie_record *)kmem_cache_alloc(dcookie_cache, GFP_KERNEL);
			if (!dcs) {
				err = -ENOMEM;
				goto out;
			}
			spin_lock(&dentry->d_lock);
			dentry->d_flags |= DCACHE_COOKIE;
			spin_unlock(&dentry->d_lock);
			dcs->path = *path;
			path_get(&dcs->path);
			dcs->cookie = dcookie_next++;
			list_add(&dcs->hash_list, &dcookie_hashtable[dcookie_hash(dcs->cookie)]);
			list_add(&dcs->dentry_list, &dcookie_dentry_index[dcookie_dentry_hash(dentry)]);
		}
		*cookie = (unsigned long)dcs->cookie;
	}
out:
	mutex_unlock(&dcookie_mutex);
	return err;
}
EXPORT_SYMBOL_GPL(get_dcookie);

extern "C" long do_lookup_dcookie(u64 cookie, char __user *buf, size_t len)
{
	// Names of other users' files: only an administrator may turn cookies into paths.
	if (!capable(CAP_SYS_ADMIN))
		return -EPERM;

	mutex_lock(&dcookie_mutex);
	struct dcookie_record *dcs = is_live() ? find_by_cookie(cookie) : NULL;
	if (!dcs) {
		mutex_unlock(&dcookie_mutex);
		return -EINVAL;
	}
	char *kbuf = (char *)kmalloc(PAGE_SIZE, GFP_KERNEL);
	if (!kbuf) {
		mutex_unlock(&dcookie_mutex);
		return -ENOMEM;
	}
	char *path = d_path(&dcs->path, kbuf, PAGE_SIZE);
	mutex_unlock(&dcookie_mutex);

	long err;
	if (IS_ERR(path)) {
		err = PTR_ERR(path);
	} else {
		size_t pathlen = (size_t)(kbuf + PAGE_SIZE - path);
		if (pathlen > len)
			err = -ERANGE;
		else if (copy_to_user(buf, path, pathlen))
			err = -EFAULT;
		else
			err = (long)pathlen;
	}
	kfree(kbuf);
	return err;
}

SYSCALL_DEFINE3(lookup_dcookie, u64, cookie64, char __user *, buf, size_t, len)
{
	return do_lookup_dcookie(cookie64, buf, len);
}

// 32-bit callers pass the cookie as two words, low half first.
COMPAT_SYSCALL_DEFINE4(lookup_dcookie, u32, w0, u32, w1, char __user *, buf, u32, len)
{
	return do_lookup_dcookie(((u64)w1 << 32) | w0, buf, len);
}

static int dcookie_init(void)
{
	dcookie_cache = kmem_cache_create("dcookie_cache", sizeof(struct dcookie_record), 0, 0, NULL);
	if (!dcookie_cache)
		return -ENOMEM;
	dcookie_hashtable = (struct list_head *)kmalloc(PAGE_SIZE, GFP_KERNEL);
	dcookie_dentry_index = (struct list_head *)kmalloc(PAGE_SIZE, GFP_KERNEL);
	if (!dcookie_hashtable || !dcookie_dentry_index) {
		kfree(dcookie_hashtable);
		kfree(dcookie_dentry_index);
		dcookie_hashtable = dcookie_dentry_index = NULL;
		kmem_cache_destroy(dcookie_cache);
		dcookie_cache = NULL;
		return -ENOMEM;
	}
	static_assert(kDcookieBuckets * sizeof(struct list_head) <= PAGE_SIZE, "one page of heads per table");
	for (unsigned int i = 0; i < kDcookieBuckets; i++) {
		INIT_LIST_HEAD(&dcookie_hashtable[i]);
		INIT_LIST_HEAD(&dcookie_dentry_index[i]);
	}
	return 0;
}

static void free_dcookie(struct dcookie_record *dcs)
{
	struct dentry *d = dcs->path.dentry;
	spin_lock(&d->d_lock);
	d->d_flags &= ~DCACHE_COOKIE;
	spin_unlock(&d->d_lock);
	path_put(&dcs->path);
	kmem_cache_free(dcookie_cache, dcs);
}

static void dcookie_exit(void)
{
	for (unsigned int i = 0; i < kDcookieBuckets; i++) {
		struct dcookie_record *dcs, *tmp;
		list_for_each_entry_safe(dcs, tmp, &dcookie_hashtable[i], hash_list) {
			list_del(&dcs->hash_list);
			list_del(&dcs->dentry_list);
			free_dcookie(dcs);
		}
	}
	kfree(dcookie_hashtable);
	kfree(dcookie_dentry_index);
	dcookie_hashtable = dcookie_dentry_index = NULL;
	kmem_cache_destroy(dcookie_cache);
	dcookie_cache = NULL;
}

extern "C" struct dcookie_user *dcookie_register(void)
{
	mutex_lock(&dcookie_mutex);
	struct dcookie_user *user = (struct dcookie_user *)kmalloc(sizeof(*user), GFP_KERNEL);
	if (!user)
		goto out;
	if (!is_live() && dcookie_init()) {
		kfree(user);
		user = NULL;
		goto out;
	}
	list_add(&user->next, &dcookie_users);
out:
	mutex_unlock(&dcookie_mutex);
	return user;
}
EXPORT_SYMBOL_GPL(dcookie_register);

extern "C" void dcookie_unregister(struct dcookie_user *user)
{
	mutex_lock(&dcookie_mutex);
	list_del(&user->next);
	kfree(user);
	if (!is_live())
		dcookie_exit();
	mutex_unlock(&dcookie_mutex);
}
EXPORT_SYMBOL_GPL(dcookie_unregister);
