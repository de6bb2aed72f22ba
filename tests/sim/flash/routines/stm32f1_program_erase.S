@ Programs half-words into STM32F1 flash and erases one page, through the FPEC registers
@ only, as the STM32F10xxx flash programming manual orders the steps.
@ In:  r0 = first flash address to program, r1 = source in RAM, r2 = number of half-words,
@      r3 = an address inside the page to erase.
@ Out: r0 = 0, or the error flags of FLASH_SR (PGERR, WRPRTERR); halts on BKPT.
    .syntax unified
    .cpu cortex-m3
    .thumb
    .text
    .global start
    .thumb_func
start:
    ldr     r4, =0x40022000         @ FPEC
    ldr     r5, [r4, #0x10]         @ FLASH_CR
    tst     r5, #0x80               @ LOCK
    beq     unlocked
    ldr     r5, =0x45670123
    str     r5, [r4, #0x04]         @ FLASH_KEYR: KEY1
    ldr     r5, =0xCDEF89AB
    str     r5, [r4, #0x04]         @ KEY2
unlocked:
    movs    r5, #0x34
    str     r5, [r4, #0x0C]         @ clear EOP, WRPRTERR, PGERR
    movs    r5, #0x01
    str     r5, [r4, #0x10]         @ PG
program:
    cbz     r2, erase
    ldrh    r5, [r1], #2
    strh    r5, [r0], #2
wait_program:
    ldr     r5, [r4, #0x0C]
    tst     r5, #0x01               @ BSY
    bne     wait_program
    tst     r5, #0x14
    bne     failed
    subs    r2, r2, #1
    b       program
erase:
    movs    r5, #0x02
    str     r5, [r4, #0x10]         @ PER, PG off
    str     r3, [r4, #0x14]         @ FLASH_AR
    movs    r5, #0x42
    str     r5, [r4, #0x10]         @ PER | STRT
wait_erase:
    ldr     r5, [r4, #0x0C]
    tst     r5, #0x01
    bne     wait_erase
failed:
    ands    r0, r5, #0x14
    movs    r5, #0x80
    str     r5, [r4, #0x10]         @ LOCK
    bkpt    #0
    .ltorg
