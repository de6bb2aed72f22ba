#include "tests/sim/flash/KeySequenceLock.h"

namespace ostrella::sim {

bool KeySequenceLock::WriteKey(uint32_t value) {
  switch (state_) {
    case State::kLocked:
      if (value == key1_) {
        state_ = State::kFirstKeySeen;
        return true;
      }
      break;
    case State::kFirstKeySeen:
      if (value == key2_) {
        state_ = State::kUnlocked;
        return true;
      }
      break;
    case State::kUnlocked:
      // The manuals define the wrong sequence only while locked; vendor algorithms write the
      // keys again into an unlocked controller, so a key write here changes nothing.
      return true;
    case State::kLockedUntilReset:
      break;
  }
  state_ = State::kLockedUntilReset;
  return false;
}

void KeySequenceLock::Lock() {
  if (state_ != State::kLockedUntilReset) state_ = State::kLocked;
}

}  // namespace ostrella::sim
