@ Small Thumb routines that the simulator's own tests run on its core. Each one ends on a
@ BKPT so that the debugger finds the core halted there with the result in r0.
@ Assemble with ./assemble.sh, which rewrites Routines.inc; commit both.

        .syntax unified
        .cpu cortex-m3
        .thumb

        .section .text
        .global _start
_start:

@ checksum: r0 = address of words, r1 = word count. Returns their sum in r0 and stores it in
@ the word after the buffer.
        .org 0x00
checksum:
        movs    r2, #0
1:      cbz     r1, 2f
        ldr     r3, [r0], #4
        adds    r2, r2, r3
        subs    r1, r1, #1
        b       1b
2:      str     r2, [r0]
        mov     r0, r2
        bkpt    #0

@ wait_ready: r0 = address of a status register, r1 = the busy bit mask. Writes r2 to the
@ register at r0 + 4 (the start command), waits while the busy bit is set, returns the last
@ status in r0.
        .org 0x20
wait_ready:
        str     r2, [r0, #4]
1:      ldr     r3, [r0]
        tst     r3, r1
        bne     1b
        mov     r0, r3
        bkpt    #1

@ wait_ready_kicking: as wait_ready, but writes r4 to the register at r5 on every turn of the
@ loop, as code that refreshes a watchdog while it waits.
        .org 0x40
wait_ready_kicking:
        str     r2, [r0, #4]
1:      str     r4, [r5]
        ldr     r3, [r0]
        tst     r3, r1
        bne     1b
        mov     r0, r3
        bkpt    #2

@ sleep: sets r0 to 0x5A and waits for an interrupt that never comes.
        .org 0x60
sleep:
        movs    r0, #0x5A
        wfi
        bkpt    #3

@ undefined: a permanently undefined instruction; the core locks up.
        .org 0x70
undefined:
        udf     #0

@ count_forever: counts r0 up for ever (a core that is busy and never stops).
        .org 0x78
count_forever:
        adds    r0, r0, #1
        b       count_forever

@ system_reset: asks for a system reset through AIRCR (SYSRESETREQ), as firmware does, and
@ waits for it.
        .org 0x80
system_reset:
        ldr     r0, =0xE000ED0C
        ldr     r1, =0x05FA0004
        str     r1, [r0]
        dsb
1:      b       1b
        .ltorg
