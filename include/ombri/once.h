/* Run-once sections: DO_ONCE(fn, args...) calls fn exactly once however many callers race,
 * and costs a static-key test afterwards. */
#ifndef OMBRI_ONCE_H
#define OMBRI_ONCE_H

#include <ombri/jump_label.h>
#include <ombri/types.h>

__BEGIN_DECLS
bool __do_once_start(bool *done, unsigned long *flags);
void __do_once_done(bool *done, struct static_key_true *once_key, unsigned long *flags);
bool __do_once_slow_start(bool *done);
void __do_once_slow_done(bool *done, struct static_key_true *once_key);
__END_DECLS

#define DO_ONCE(func, ...) ({ \
	bool ___ret = false; \
	static bool ___done = false; \
	static DEFINE_STATIC_KEY_TRUE(___once_key); \
	if (static_branch_unlikely(&___once_key)) { \
		unsigned long ___flags; \
		___ret = __do_once_start(&___done, &___flags); \
		if (unlikely(___ret)) { \
			func(__VA_ARGS__); \
			__do_once_done(&___done, &___once_key, &___flags); \
		} \
	} \
	___ret; })

#define DO_ONCE_SLOW(func, ...) ({ \
	bool ___ret = false; \
	static bool ___done = false; \
	static DEFINE_STATIC_KEY_TRUE(___once_key); \
	if (static_branch_unlikely(&___once_key)) { \
		___ret = __do_once_slow_start(&___done); \
		if (unlikely(___ret)) { \
			func(__VA_ARGS__); \
			__do_once_slow_done(&___done, &___once_key); \
		} \
	} \
	___ret; })

#endif
