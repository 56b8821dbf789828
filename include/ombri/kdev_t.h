/* Device numbers: a major number in the top 12 bits and a minor in the low 20 bits of the
 * low 32; the type keeps the C library's width, which host tests see too. */
#ifndef OMBRI_KDEV_T_H
#define OMBRI_KDEV_T_H

typedef unsigned long dev_t;

#define MINORBITS 20
#define MINORMASK ((1U << MINORBITS) - 1)
#define MAJOR(dev) ((unsigned int)((dev) >> MINORBITS))
#define MINOR(dev) ((unsigned int)((dev)&MINORMASK))
#define MKDEV(ma, mi) (((ma) << MINORBITS) | (mi))

#endif
