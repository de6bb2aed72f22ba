#pragma once

#include <cstdint>

namespace ostrella::sim {

// The two-key unlock of an STM32 flash control register: KEY1 then KEY2 unlocks; any other
// value while locked is a wrong sequence, answered with a bus error and a lock that only a
// system reset lifts. The controller itself locks again when software sets its LOCK bit.
class KeySequenceLock {
 public:
  KeySequenceLock(uint32_t key1, uint32_t key2) : key1_(key1), key2_(key2) {}

  // False: the write is a bus error.
  bool WriteKey(uint32_t value);
  void Lock();
  void Reset() { state_ = State::kLocked; }
  bool Locked() const { return state_ != State::kUnlocked; }
  bool LockedUntilReset() const { return state_ == State::kLockedUntilReset; }

 private:
  enum class State { kLocked, kFirstKeySeen, kUnlocked, kLockedUntilReset };

  uint32_t key1_;
  uint32_t key2_;
  State state_ = State::kLocked;
};

}  // namespace ostrella::sim
