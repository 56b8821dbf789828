/* Program execution: the record of one exec in progress, the executable-format handlers
 * that load an image into it, and the steps of the exec core the handlers call back into. */
#ifndef OMBRI_BINFMTS_H
#define OMBRI_BINFMTS_H

#include <ombri/list.h>
#include <ombri/types.h>
#include <uapi/ombri/resource.h>

#ifndef __user
#define __user
#endif

struct cred;
struct file;
struct filename;
struct mm_struct;
struct module;
struct path;
struct task_struct;
struct vm_area_struct;
struct coredump_params;

/* The longest single argument or environment string, NUL included (32 pages). */
#define MAX_ARG_STRLEN (32UL * 4096)
#define MAX_ARG_STRINGS 0x7FFFFFFF
/* The string area is never limited below this. */
#define ARG_MAX 131072
/* The default stack limit; three quarters of it cap the string area. */
#define _STK_LIM (8UL << 20)
/* The bytes of the file's head handed to the formats for recognition. */
#define BINPRM_BUF_SIZE 256
/* Nesting of interpreters (scripts, misc entries) before -ELOOP. */
#define BINPRM_MAX_RECURSION 5

/* interp_flags */
#define BINPRM_FLAGS_ENFORCE_NONDUMP 1
#define BINPRM_FLAGS_EXECFD 2
#define BINPRM_FLAGS_PATH_INACCESSIBLE 4

/* unsafe: why a credential change at this exec must be held back. */
#define LSM_UNSAFE_SHARE 1
#define LSM_UNSAFE_PTRACE 2
#define LSM_UNSAFE_NO_NEW_PRIVS 4

/* Executable-stack modes a format asks of setup_arg_pages. */
#define EXSTACK_DEFAULT 0
#define EXSTACK_DISABLE_X 1
#define EXSTACK_ENABLE_X 2

/* One exec in progress; zero-filled at allocation. */
struct ombri_binprm {
	struct vm_area_struct *vma;  /* the temporary stack in the new address space */
	unsigned long vma_pages;     /* its pages already charged to the new space */
	struct mm_struct *mm;        /* the new space; null once installed (no way back) */
	unsigned long p;             /* top of the strings, copied downwards from here */
	unsigned long argmin;        /* lowest address the strings may reach */
	unsigned int called_set_creds : 1;
	unsigned int cap_elevated : 1;
	unsigned int secureexec : 1;
	unsigned int recursion_depth;
	struct file *file;
	struct cred *cred;
	int unsafe;
	unsigned int per_clear;      /* personality bits cleared at the point of no return */
	int argc, envc;
	const char *filename;        /* the name the new program sees */
	const char *interp;          /* the interpreter actually run */
	unsigned int interp_flags;
	unsigned int interp_data;    /* descriptor of an opened interpreter */
	unsigned long loader, exec;  /* stack addresses of the loader and the program name */
	struct rlimit rlim_stack;    /* the stack limit sampled at the start */
	char buf[BINPRM_BUF_SIZE];
};

/* One executable-format handler. */
struct ombri_binfmt {
	struct list_head lh;
	struct module *module;
	int (*load_binary)(struct ombri_binprm *bprm);
	int (*load_shlib)(struct file *file);
	int (*core_dump)(struct coredump_params *cprm);
	unsigned long min_coredump;
};

/* What kernel_read_file reads a whole file for (security checks tell them apart). */
enum kernel_read_file_id {
	READING_UNKNOWN,
	READING_FIRMWARE,
	READING_FIRMWARE_PREALLOC_BUFFER,
	READING_MODULE,
	READING_KEXEC_IMAGE,
	READING_KEXEC_INITRAMFS,
	READING_POLICY,
	READING_X509_CERTIFICATE,
	READING_MAX_ID,
};

__BEGIN_DECLS
/* Registry, first to last: misc, script, 64-bit ELF, 32-bit ELF. */
void __register_binfmt(struct ombri_binfmt *fmt, int insert);
void unregister_binfmt(struct ombri_binfmt *fmt);
static inline void register_binfmt(struct ombri_binfmt *fmt) { __register_binfmt(fmt, 0); }
static inline void insert_binfmt(struct ombri_binfmt *fmt) { __register_binfmt(fmt, 1); }

/* The kernel's ways into exec; 0, or an error with the caller's image intact (or the
 * caller killed with SIGSEGV once the point of no return is passed). */
int do_execve(struct filename *filename, const char __user *const __user *argv,
	      const char __user *const __user *envp);
int do_execveat(int fd, struct filename *filename, const char __user *const __user *argv,
		const char __user *const __user *envp, int flags);
int do_execve_file(struct file *file, void *argv, void *envp);
int compat_do_execve(struct filename *filename, const u32 __user *argv, const u32 __user *envp);
int compat_do_execveat(int fd, struct filename *filename, const u32 __user *argv, const u32 __user *envp,
		       int flags);

int search_binary_handler(struct ombri_binprm *bprm);
int prepare_binprm(struct ombri_binprm *bprm);
int remove_arg_zero(struct ombri_binprm *bprm);
int bprm_change_interp(const char *interp, struct ombri_binprm *bprm);
int copy_strings_kernel(int argc, const char *const *argv, struct ombri_binprm *bprm);
void would_dump(struct ombri_binprm *bprm, struct file *file);
void set_binfmt(struct ombri_binfmt *fmt);
ssize_t read_code(struct file *file, unsigned long addr, loff_t pos, size_t len);
struct file *open_exec(const char *name);
bool path_noexec(const struct path *path);

/* The steps a format takes once it has recognised its image. */
int flush_old_exec(struct ombri_binprm *bprm);
void setup_new_exec(struct ombri_binprm *bprm);
int setup_arg_pages(struct ombri_binprm *bprm, unsigned long stack_top, int executable_stack);
void install_exec_creds(struct ombri_binprm *bprm);
void finalize_exec(struct ombri_binprm *bprm);

/* Whole-file reads for firmware, modules and policies: *buf is a vmalloc buffer the caller
 * frees (unless READING_FIRMWARE_PREALLOC_BUFFER hands one in). */
int kernel_read_file(struct file *file, void **buf, loff_t *size, loff_t max_size, enum kernel_read_file_id id);
int kernel_read_file_from_path(const char *path, void **buf, loff_t *size, loff_t max_size,
			       enum kernel_read_file_id id);
int kernel_read_file_from_fd(int fd, void **buf, loff_t *size, loff_t max_size, enum kernel_read_file_id id);
extern const char *const kernel_read_file_str[READING_MAX_ID + 1];

/* The ELF formats and the loader's table helpers (64-bit records). */
extern struct ombri_binfmt elf_exec_format;
extern struct ombri_binfmt elf_exec_compat_format;
int elf_exec_load(struct ombri_binprm *bprm);
int elf_exec_compat_load(struct ombri_binprm *bprm);

/* Command names (at most 15 characters and a NUL). */
char *__get_task_comm(char *buf, size_t buf_size, struct task_struct *tsk);
void __set_task_comm(struct task_struct *tsk, const char *from, bool exec);
__END_DECLS

static inline void set_task_comm(struct task_struct *tsk, const char *from) { __set_task_comm(tsk, from, false); }
#define get_task_comm(buf, tsk) __get_task_comm(buf, sizeof(buf), tsk)

#endif
