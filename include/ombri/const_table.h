/* Tables filled by the compiler: TABLE_256(f) expands to f(0), f(1), ..., f(255), for
 * initialising exported arrays from a constexpr function of the index. */
#ifndef OMBRI_CONST_TABLE_H
#define OMBRI_CONST_TABLE_H

#define __TABLE_4(f, i) f(i), f((i) + 1), f((i) + 2), f((i) + 3)
#define __TABLE_16(f, i) __TABLE_4(f, i), __TABLE_4(f, (i) + 4), __TABLE_4(f, (i) + 8), __TABLE_4(f, (i) + 12)
#define __TABLE_64(f, i) __TABLE_16(f, i), __TABLE_16(f, (i) + 16), __TABLE_16(f, (i) + 32), __TABLE_16(f, (i) + 48)
#define TABLE_64(f) __TABLE_64(f, 0)
#define TABLE_256(f) __TABLE_64(f, 0), __TABLE_64(f, 64), __TABLE_64(f, 128), __TABLE_64(f, 192)

#endif
