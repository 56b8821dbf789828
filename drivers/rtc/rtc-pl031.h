/* PL031 registers, shared by the driver and its register models. */
#ifndef DRIVERS_RTC_RTC_PL031_H
#define DRIVERS_RTC_RTC_PL031_H

#define RTC_DR 0x00 /* data: seconds, or the BCD fields of the clock-watch variant */
#define RTC_MR 0x04 /* match */
#define RTC_LR 0x08 /* load */
#define RTC_CR 0x0c /* control */
#define RTC_IMSC 0x10 /* interrupt mask */
#define RTC_RIS 0x14 /* raw interrupt status */
#define RTC_MIS 0x18 /* masked interrupt status */
#define RTC_ICR 0x1c /* interrupt clear */
/* The clock-watch variants' year registers. */
#define RTC_YDR 0x30
#define RTC_YMR 0x34
#define RTC_YLR 0x38

#define RTC_CR_EN (1u << 0) /* counter enable */
#define RTC_CR_CWEN (1u << 26) /* clock-watch enable */
#define RTC_BIT_AI (1u << 0) /* alarm interrupt */

#endif
