/* Fixed character-device majors of the terminal layer. */
#ifndef OMBRI_MAJOR_H
#define OMBRI_MAJOR_H

#define TTY_MAJOR 4      /* virtual consoles and the legacy serial lines */
#define TTYAUX_MAJOR 5   /* /dev/tty 5:0, /dev/console 5:1, /dev/ptmx 5:2 */
#define UNIX98_PTY_MASTER_MAJOR 128 /* pseudo-terminal masters, made only through /dev/ptmx */
#define UNIX98_PTY_SLAVE_MAJOR 136  /* their slaves, the nodes of devpts */
#define AMBA_SERIAL_MAJOR 204 /* with minors from 64: the ARM PrimeCell UARTs */

#endif
