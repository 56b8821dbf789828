/* What an interrupt handler tells the core about one interrupt. */
#ifndef OMBRI_IRQRETURN_H
#define OMBRI_IRQRETURN_H

/* A fixed underlying type: a broken handler may return anything, and the core reports it. */
enum irqreturn : unsigned int {
	IRQ_NONE = 0,
	IRQ_HANDLED = 1 << 0,
	IRQ_WAKE_THREAD = 1 << 1,
};
typedef enum irqreturn irqreturn_t;

#define IRQ_RETVAL(x) ((x) ? IRQ_HANDLED : IRQ_NONE)

#endif
