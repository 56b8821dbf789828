// The registry of file-system types, by name, in registration order.
#include <ombri/fs.h>
#include <ombri/bug.h>
#include <ombri/module.h>
#include <ombri/printk.h>
#include <ombri/sprintf.h>
#include <ombri/string.h>

static struct file_system_type *file_systems;
static DEFINE_RWLOCK(file_systems_lock);

struct file_system_type *get_filesystem(struct file_system_type *fs)
{
	// Types are built in: there is no module whose unloading a reference would hold off.
	return fs;
}

void put_filesystem(struct file_system_type *fs) { (void)fs; }

// Lock held: the link that holds the type of this exact name, or the tail link.
static struct file_system_type **find_filesystem(const char *name, size_t len)
{
	struct file_system_type **p;
	for (p = &file_systems; *p; p = &(*p)->next)
		if (strncmp((*p)->name, name, len) == 0 && !(*p)->name[len])
			break;
	return p;
}

int register_filesystem(struct file_system_type *fs)
{
	int res = 0;
	BUG_ON(strchr(fs->name, '.'));
	if (fs->next)
		return -EBUSY;
	write_lock(&file_systems_lock);
	struct file_system_type **p = find_filesystem(fs->name, strlen(fs->name));
	if (*p)
		res = -EBUSY;
	else
		*p = fs;
	write_unlock(&file_systems_lock);
	return res;
}

int unregister_filesystem(struct file_system_type *fs)
{
	write_lock(&file_systems_lock);
	for (struct file_system_type **tmp = &file_systems; *tmp; tmp = &(*tmp)->next) {
		if (fs == *tmp) {
			*tmp = fs->next;
			fs->next = NULL;
			write_unlock(&file_systems_lock);
			synchronize_rcu();
			return 0;
		}
	}
	write_unlock(&file_systems_lock);
	return -EINVAL;
}

static struct file_system_type *get_fs_type_len(const char *name, size_t len)
{
	read_lock(&file_systems_lock);
	struct file_system_type *fs = *find_filesystem(name, len);
	read_unlock(&file_systems_lock);
	return fs;
}

struct file_system_type *get_fs_type(const char *name)
{
	const char *dot = strchr(name, '.');
	size_t len = dot ? (size_t)(dot - name) : strlen(name);
	// No loadable modules: a type not registered now is absent.
	struct file_system_type *fs = get_fs_type_len(name, len);
	if (dot && fs && !(fs->fs_flags & FS_HAS_SUBTYPE)) {
		put_filesystem(fs);
		fs = NULL;
	}
	return fs;
}

int get_filesystem_list(char *buf)
{
	int len = 0;
	read_lock(&file_systems_lock);
	for (struct file_system_type *tmp = file_systems; tmp && len < 4096 - 80; tmp = tmp->next)
		len += snprintf(buf + len, (size_t)(4096 - len), "%s\t%s\n",
				(tmp->fs_flags & FS_REQUIRES_DEV) ? "" : "nodev", tmp->name);
	read_unlock(&file_systems_lock);
	return len;
}
