/* Programs made of several bare routines take the routine in the mode's low byte and the
 * routine's argument (x20, r5) in the rest; the suites that run them build the mode here. */
#ifndef USR_LIB_ROUTINE_MODE_H
#define USR_LIB_ROUTINE_MODE_H

#define USER_ROUTINE_MODE(routine, arg) (((unsigned long long)(arg) << 8) | (unsigned long long)(routine))
#define USER_ROUTINE(mode) ((mode) & 0xff)
#define USER_ROUTINE_ARG(mode) ((mode) >> 8)

#endif
