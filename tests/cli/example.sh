#!/usr/bin/env bash
# The example project as a user runs it: from ROM (ELF and raw image) and
# loaded into SDRAM, with the ADC inputs set from a script.
set -uo pipefail
sim=$1 build=$2
source "$(dirname "$0")/lib/check.bash"
cd "$tmp"
hello=$build/examples/hello
printf 'at 0 adc 0 1.25   # half the 2.5 V reference\nat 0 adc 1 3.0\n' >adc.txt
printf 'hello from the S3CEV40 (42)\r\nchecksum arm a213dea4 thumb a213dea4 ok\r\nafter 1 s: 100 timer interrupts, 10 FIQs\r\nadc0 512\r\nadc1 1023\r\ndone\r\n' >want.txt
for run in "elf:$hello/hello.elf" "bin:$hello/hello.bin" "ram:$hello/hello.elf --boot ram"; do
  name=${run%%:*}
  # shellcheck disable=SC2086 # the options are words
  expect_run "$name" 0 "$sim" ${run#*:} --headless --until 1.5 --script adc.txt --uart got.txt
  cmp -s want.txt got.txt && ok "$name: output" || bad "$name: output $(od -c got.txt | head -5)"
done
printf 'at 0 adc 8 1\n' >bad.txt
expect_run bad-channel 3 "$sim" "$hello/hello.elf" --headless --until 0.1 --script bad.txt
has bad-channel-line err "bad.txt:1: bad ADC channel '8' (0-7)"
finish example
