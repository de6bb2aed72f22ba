@ Programs 256-bit flash words into STM32H7 bank 1 and erases one sector of it, through the
@ bank 1 registers only, as RM0433 orders the steps (x64 parallelism).
@ In:  r0 = first flash address to program (32-byte aligned), r1 = source in RAM,
@      r2 = number of flash words, r3 = an address inside the sector to erase.
@ Out: r0 = 0, or the error flags of FLASH_SR1; halts on BKPT.
    .syntax unified
    .cpu cortex-m7
    .thumb
    .text
    .global start
    .thumb_func
start:
    ldr     r4, =0x52002000         @ flash interface, bank 1
    ldr     r5, [r4, #0x0C]         @ FLASH_CR1
    tst     r5, #0x01               @ LOCK1
    beq     unlocked
    ldr     r5, =0x45670123
    str     r5, [r4, #0x04]         @ FLASH_KEYR1: KEY1
    ldr     r5, =0xCDEF89AB
    str     r5, [r4, #0x04]         @ KEY2
unlocked:
    ldr     r7, =0x07EE0000         @ every error flag
    ldr     r5, =0x0FEF0000
    str     r5, [r4, #0x14]         @ FLASH_CCR1: clear them all
    movs    r5, #0x32
    str     r5, [r4, #0x0C]         @ PG1, PSIZE x64
program:
    cbz     r2, erase
    movs    r6, #8
copy_word:
    ldr     r5, [r1], #4
    str     r5, [r0], #4
    subs    r6, r6, #1
    bne     copy_word
    dsb
wait_program:
    ldr     r5, [r4, #0x10]         @ FLASH_SR1
    tst     r5, #0x04               @ QW1
    bne     wait_program
    tst     r5, r7
    bne     failed
    subs    r2, r2, #1
    b       program
erase:
    sub     r6, r3, #0x08000000
    lsrs    r6, r6, #17             @ 128 KiB sectors
    lsls    r6, r6, #8              @ SNB1
    orr     r6, r6, #0x34           @ SER1, PSIZE x64, PG1 off
    str     r6, [r4, #0x0C]
    orr     r6, r6, #0x80           @ START1
    str     r6, [r4, #0x0C]
wait_erase:
    ldr     r5, [r4, #0x10]
    tst     r5, #0x04
    bne     wait_erase
failed:
    ands    r0, r5, r7
    movs    r5, #0x01
    str     r5, [r4, #0x0C]         @ LOCK1
    bkpt    #0
    .ltorg
