// CBC encryption of many chains side by side on the byte-sliced kernels (AriaEncryptChains):
// each of the kernel's 16 or 32 block positions (lanes) carries one chain at a time, block b of
// it each step, and takes the lane's next chain (lane + lanes, lane + 2 lanes, ...) as soon as
// one ends, so the lanes stay full through the whole call and not only one group at a time.
//
// Chains 2 KiB or more apart at the same block would all fall in the same cache set (32 lines
// where a set usually holds 8), evicting each other on every step; so with every block passing the
// cipher, lane l starts l steps late, which puts the lanes' blocks on lines of different sets.
// (With a partial ratio every lane must be at the same block, so they start together.)
// Included only by kernel files (internal linkage, see aria_sliced.h).
#pragma once
#include <cstring>

#include "securevol/aria_sliced.h"
#include "securevol/secure_memory.h"

namespace kelvara::aria_detail {
namespace {

template <class V, class S>
struct ChainedAria {
  using Sliced = SlicedAria<V, S>;
  using Reg = typename V::Reg;
  static constexpr size_t kLanes = Sliced::kBlocks;
  static constexpr size_t kNever = ~size_t{0};

  // Chains [first, first + count) of `ch`.
  static void Encrypt(const AriaRoundKeys& keys, const AriaChains& ch, size_t first, size_t count) {
    const typename Sliced::Constants& c = Sliced::Consts();
    const typename Sliced::WideKeys wide(keys);
    const size_t blocks = ch.blocks;
    const bool every = ch.passed >= ch.period;
    const size_t skew = every && ch.stride >= 2048 && blocks >= kLanes ? 1 : 0;
    // Row i of the chain values is lanes i and 16 + i, as the kernel's rows.
    alignas(32) uint8_t prev[16 * kLanes];
    alignas(32) uint8_t idle[kLanes][16] = {};  // where a lane without a chain loads and stores
    uint8_t* at[kLanes];
    size_t step[kLanes], startAt[kLanes], next[kLanes];
    size_t busy = 0, nextEvent = kNever;
    auto lanePrev = [&](size_t l) { return prev + sizeof(Reg) * (l % 16) + 16 * (l / 16); };
    for (size_t l = 0; l < kLanes; ++l) {
      at[l] = idle[l], step[l] = 0, next[l] = first + l;
      startAt[l] = l < count ? l * skew : kNever;
      busy += l < count;
      nextEvent = startAt[l] < nextEvent ? startAt[l] : nextEvent;
    }
    memset(prev, 0, sizeof prev);
    const size_t end = first + count;
    for (size_t t = 0;; ++t) {
      if (t == nextEvent) {
        // Lanes whose chain ends here take their next one, or fall idle.
        nextEvent = kNever;
        for (size_t l = 0; l < kLanes; ++l) {
          if (startAt[l] == t) {
            if (next[l] < end) {
              at[l] = ch.data + next[l] * ch.stride, step[l] = 16;
              ch.iv(ch.context, next[l], lanePrev(l));
              next[l] += kLanes, startAt[l] = t + blocks;
            } else {
              at[l] = idle[l], step[l] = 0, startAt[l] = kNever;
              --busy;
            }
          }
          nextEvent = startAt[l] < nextEvent ? startAt[l] : nextEvent;
        }
        if (busy == 0) break;
      }
      Reg r[16];
#pragma GCC unroll 16
      for (int i = 0; i < 16; ++i) r[i] = V::Xor(V::LoadRow(at, i), V::Load(prev + sizeof(Reg) * i));
      // Without the skew every lane is at block t % blocks.
      if (every || (t % blocks) % ch.period < ch.passed) Sliced::CryptRows(wide.k, keys.rounds, r, c);
#pragma GCC unroll 16
      for (int i = 0; i < 16; ++i) {
        V::StoreRow(at, i, r[i]);
        V::Store(prev + sizeof(Reg) * i, r[i]);
        r[i] = V::Zero();
      }
      for (size_t l = 0; l < kLanes; ++l) at[l] += step[l];
    }
    SecureWipe(prev, sizeof prev);
    SecureWipe(idle, sizeof idle);
  }
};

}  // namespace
}  // namespace kelvara::aria_detail
