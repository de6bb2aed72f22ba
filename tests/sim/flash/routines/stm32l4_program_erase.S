@ Programs double-words into STM32L4 flash and erases one page of either bank, through the
@ flash interface registers only, as RM0351 orders the steps.
@ In:  r0 = first flash address to program (double-word aligned), r1 = source in RAM,
@      r2 = number of double-words, r3 = an address inside the page to erase.
@ Out: r0 = 0, or the error flags of FLASH_SR; halts on BKPT.
    .syntax unified
    .cpu cortex-m4
    .thumb
    .text
    .global start
    .thumb_func
start:
    ldr     r4, =0x40022000         @ flash interface
    ldr     r5, [r4, #0x14]         @ FLASH_CR
    tst     r5, #0x80000000         @ LOCK
    beq     unlocked
    ldr     r5, =0x45670123
    str     r5, [r4, #0x08]         @ FLASH_KEYR: KEY1
    ldr     r5, =0xCDEF89AB
    str     r5, [r4, #0x08]         @ KEY2
unlocked:
    ldr     r7, =0xC3FA             @ every error flag
    str     r7, [r4, #0x10]
    movs    r5, #0x01
    str     r5, [r4, #0x14]         @ PG
program:
    cbz     r2, erase
    ldr     r5, [r1], #4
    str     r5, [r0], #4
    ldr     r5, [r1], #4
    str     r5, [r0], #4
    dsb
wait_program:
    ldr     r5, [r4, #0x10]
    tst     r5, #0x10000            @ BSY
    bne     wait_program
    tst     r5, r7
    bne     failed
    subs    r2, r2, #1
    b       program
erase:
    sub     r6, r3, #0x08000000
    lsrs    r2, r6, #19             @ bank: 512 KiB each
    ubfx    r6, r6, #11, #8         @ page in the bank
    lsls    r6, r6, #3              @ PNB
    orr     r6, r6, r2, lsl #11     @ BKER
    orr     r6, r6, #0x02           @ PER, PG off
    str     r6, [r4, #0x14]
    orr     r6, r6, #0x10000        @ STRT
    str     r6, [r4, #0x14]
wait_erase:
    ldr     r5, [r4, #0x10]
    tst     r5, #0x10000
    bne     wait_erase
failed:
    ands    r0, r5, r7
    mov     r5, #0x80000000
    str     r5, [r4, #0x14]         @ LOCK
    bkpt    #0
    .ltorg
