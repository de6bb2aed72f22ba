#!/usr/bin/env bash
# Assembles the built-in targets' flash algorithms, checks each image's size and the offsets of
# its routines against the targets' algorithm records, and writes the images as C++ word arrays,
# so that building the product needs no cross toolchain.
#
#   tools/flash-algorithms/build.sh [--out DIR] [--bin DIR]
#
# --out: where the .cpp files go (default core/Targets/BuiltIn); --bin: also keep the raw images
# there. Needs arm-none-eabi-as, -nm and -objcopy (Debian binutils-arm-none-eabi).
set -euo pipefail

here="$(cd "$(dirname "$0")" && pwd)"
root="$(cd "$here/../.." && pwd)"
script="tools/flash-algorithms/build.sh"
out="$root/core/Targets/BuiltIn"
source "$root/tools/thumb-image.sh"

# build <source> <cpu> <array name> <output .cpp> <size> <routine=offset>...
build() {
  local source="$1" cpu="$2" array="$3" cpp="$4" size="$5"
  shift 5
  assemble "$source" "$cpu" "$size" "$@"
  emit "$source" core/Targets/BuiltIn/AlgoImages.h uint32_t x4 32 "$array" "$cpp"
}

build stm32f1.s cortex-m3 kSTM32F1AlgoImage STM32F1AlgoImage.cpp 320 \
  Init=0x2E EraseChip=0x3C EraseSector=0x72 ProgramPage=0xAC
build stm32l4.s cortex-m4 kSTM32L4AlgoImage STM32L4AlgoImage.cpp 444 \
  Init=0x86 UnInit=0xB0 EraseChip=0xC0 EraseSector=0xEA ProgramPage=0x136 static_base=0x1B8
