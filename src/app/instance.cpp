/*
 * Maps a claim to run or end: any role but the first ends, and of the errors only busy does.
 */
#include "app/instance.h"

namespace tw::app {

StartDecision decide_start(const Result<platform::InstanceRole>& claim) {
  if (claim) return *claim == platform::InstanceRole::first ? StartDecision::run : StartDecision::end;
  return claim.error().kind == ErrorKind::busy ? StartDecision::end : StartDecision::run;
}

}  // namespace tw::app
