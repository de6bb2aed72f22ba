#!/usr/bin/env bash
# Assembles the host-driven flash loaders, checks each image's size and the offsets its runner
# relies on, and writes the images as C++ byte arrays, so that building the product needs no
# cross toolchain.
#
#   tools/flash-loaders/build.sh [--out DIR] [--bin DIR]
#
# --out: where the .cpp files go (default core/Flash); --bin: also keep the raw images there.
# Needs arm-none-eabi-as, -nm and -objcopy (Debian binutils-arm-none-eabi).
set -euo pipefail

here="$(cd "$(dirname "$0")" && pwd)"
root="$(cd "$here/../.." && pwd)"
script="tools/flash-loaders/build.sh"
out="$root/core/Flash"
source "$root/tools/thumb-image.sh"

assemble stm32h7.s cortex-m7 108 loader=0x0 stop=0x64 error_mask=0x68
emit stm32h7.s core/Flash/STM32H7LoaderImage.h uint8_t x1 16 kSTM32H7LoaderImage \
  STM32H7LoaderImage.cpp
