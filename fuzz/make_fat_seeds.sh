#!/usr/bin/env bash
# Makes the seeds of fuzz_fat_volume: small FAT12, FAT16 and FAT32 volumes (512- and 4096-byte
# sectors) made by mkfs.fat and filled by mtools with long and Korean names, folders and a file
# of several clusters, each packed as the target takes its input: u32 size in sectors, then
# (u32 offset, u16 length, bytes) for every run of the volume that is not zero.
set -euo pipefail
out=${1:-fuzz/corpus/fuzz_fat_volume}
mkdir -p "$out"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
export LC_ALL=C.UTF-8 MTOOLS_SKIP_CHECK=1

seed() {  # name, size in KiB, mkfs.fat options…
  local name=$1 kib=$2
  shift 2
  local img=$work/$name.img
  rm -f "$img"
  mkfs.fat -C "$@" -n SEEDVOL "$img" "$kib" >/dev/null
  printf 'short file\n' >"$work/a.txt"
  printf 'several clusters %04d\n' $(seq 1 150) >"$work/several clusters.bin"
  mcopy -i "$img" "$work/a.txt" ::/A.TXT
  mmd -i "$img" "::/Long folder name" "::/Long folder name/안쪽 폴더"
  mcopy -i "$img" "$work/several clusters.bin" "::/Long folder name/several clusters.bin"
  mcopy -i "$img" "$work/a.txt" "::/Long folder name/안쪽 폴더/한글 파일 이름.txt"
  perl -e '
    open(my $f, "<:raw", $ARGV[0]) or die; local $/; my $v = <$f>;
    my $n = length($v);
    print pack("V", $n / 512);
    # Runs of non-zero bytes, joined across gaps of fewer than 32 zeros, at most 65535 long.
    while ($v =~ /[^\0]/g) {
      my $start = $-[0];
      $v =~ /\G(?:\0{0,31}[^\0])*/gc;
      my $end = pos($v);
      for (my $at = $start; $at < $end; $at += 65535) {
        my $len = $end - $at < 65535 ? $end - $at : 65535;
        print pack("Vv", $at, $len), substr($v, $at, $len);
      }
    }' "$img" >"$out/$name"
}

seed fat12 1024 -F 12
seed fat16 8192 -F 16 -s 1
seed fat16_4k 40960 -F 16 -S 4096 -s 1
seed fat32 34000 -F 32 -s 1
ls -l "$out"
