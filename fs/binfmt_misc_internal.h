// The misc format's rules, shared by its file system (binfmt_misc.cpp) and the exec side
// that runs them (binfmt_misc_load.cpp).
#pragma once

#include <ombri/binfmts.h>
#include <ombri/list.h>
#include <ombri/spinlock.h>

struct dentry;
struct file;

// Bits of misc_exec_entry::flags.
enum : unsigned long {
	MISCX_ENABLED_BIT = 0,
	MISCX_MAGIC_BIT = 1,
};
inline constexpr unsigned long MISCX_ENABLED = 1UL << MISCX_ENABLED_BIT;
inline constexpr unsigned long MISCX_MAGIC = 1UL << MISCX_MAGIC_BIT;
inline constexpr unsigned long MISCX_OPEN_FILE = 1UL << 28;
inline constexpr unsigned long MISCX_CREDENTIALS = 1UL << 29;
inline constexpr unsigned long MISCX_OPEN_BINARY = 1UL << 30;
inline constexpr unsigned long MISCX_PRESERVE_ARGV0 = 1UL << 31;

struct misc_exec_entry {
	struct list_head list;
	unsigned long flags;
	int offset;
	int size;
	char *magic;
	char *mask;
	const char *interpreter;
	char *name;
	struct dentry *dentry;
	struct file *interp_file;
};

// Newest first; read under the read lock by every exec, changed under the write lock.
extern struct list_head misc_exec_entries;
extern rwlock_t misc_exec_entries_lock;
extern bool misc_exec_enabled;

__BEGIN_DECLS
struct misc_exec_entry *misc_exec_match(const struct ombri_binprm *bprm);
__END_DECLS
